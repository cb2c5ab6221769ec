// The symbols that an ELF relocatable object defines for the linker: its
// global and weak symbols that are not undefined (common ones included),
// read from the object's section headers and symbol table. 32- and 64-bit
// objects of either byte order are read; nothing else of the object is.
#pragma once
#include <cstddef>
#include <cstdint>

enum class ElfObject {
  kNotObject,  // not ELF, or ELF that is no relocatable object: no symbols
  kObject,     // the names were given to the sink
  kDamaged,    // a relocatable object whose tables do not hold together
};

// Called once per defined symbol, in symbol-table order, with its name
// (not NUL-terminated in bytes) and length.
using ElfSymbolSink = void (*)(void* context, const char* name, size_t length);

// Reads the object in bytes[0, size). For kDamaged, *reason gets a short
// text that says what is wrong ("section headers run past the member").
ElfObject elf_defined_symbols(const unsigned char* bytes, size_t size, ElfSymbolSink sink,
                              void* context, const char** reason);
