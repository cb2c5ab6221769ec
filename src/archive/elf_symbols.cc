// A small reader of ELF relocatable objects: the header, the section
// headers, the symbol table and its string table, every offset checked
// against the object's size before it is read.
#include "archive/elf_symbols.h"

#include <elf.h>
#include <cstring>

namespace {

// The fields this reader needs, in either class and byte order.
struct ElfView {
  // Borrowed from the caller and not copied: the names given to the sink point into these bytes.
  const unsigned char* bytes;
  size_t size;
  bool wide;        // ELFCLASS64
  bool big_endian;  // ELFDATA2MSB
  // Stays null until fail() sets it; elf_defined_symbols hands it on only when read_object returns
  // false.
  const char* reason = nullptr;
};

// Builds the value from the most significant byte down, so the host's own byte order plays no
// part. Little-endian bytes 34 12 are read from index 1 first: 0x12, then 0x12 << 8 | 0x34 =
// 0x1234. There is no bounds check here; offset + width must lie within the object.
uint64_t read_unsigned(const ElfView& elf, size_t offset, int width) {
  uint64_t value = 0;
  for (int i = 0; i < width; i++) {
    int index = elf.big_endian ? i : width - 1 - i;
    value = value << 8 | elf.bytes[offset + static_cast<size_t>(index)];
  }
  return value;
}

uint16_t half_at(const ElfView& elf, size_t offset) {
  return static_cast<uint16_t>(read_unsigned(elf, offset, 2));
}
uint32_t word_at(const ElfView& elf, size_t offset) {
  return static_cast<uint32_t>(read_unsigned(elf, offset, 4));
}
// An address or offset: 4 bytes in a 32-bit object, 8 in a 64-bit one.
uint64_t wide_at(const ElfView& elf, size_t offset) {
  return read_unsigned(elf, offset, elf.wide ? 8 : 4);
}

// Written without offset + length, which could wrap for 64-bit values taken from the object. With
// size 100, offset 90 and length 20, the test is 20 <= 10 and fails.
bool fits(const ElfView& elf, uint64_t offset, uint64_t length) {
  return offset <= elf.size && length <= elf.size - offset;
}

// One section header's fields, wherever the class puts them.
struct Section {
  uint32_t type;
  uint64_t offset;
  uint64_t size;
  uint32_t link;
  uint64_t entry_size;
};

// Does no bounds check of its own: a whole section header must lie at this offset. The two classes
// part after the type, because flags and address before the offset field are 8 bytes wide in a
// 64-bit object.
Section section_at(const ElfView& elf, size_t at) {
  if (elf.wide)
    return Section{word_at(elf, at + 4), wide_at(elf, at + 24), wide_at(elf, at + 32),
                   word_at(elf, at + 40), wide_at(elf, at + 56)};
  return Section{word_at(elf, at + 4), wide_at(elf, at + 16), wide_at(elf, at + 20),
                 word_at(elf, at + 24), wide_at(elf, at + 36)};
}

struct SectionTable {
  uint64_t offset = 0;
  uint64_t count = 0;
  uint64_t entry_size = 0;
};

bool fail(ElfView* elf, const char* reason) {
  elf->reason = reason;
  return false;
}

// The section header table from the ELF header; an extended count (more
// than 0xff00 sections) stands in the first section header's size.
bool find_sections(ElfView* elf, SectionTable* table) {
  size_t header_size = elf->wide ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
  if (elf->size < header_size) return fail(elf, "ELF header cut short");
  table->offset = wide_at(*elf, elf->wide ? 40 : 32);
  table->entry_size = half_at(*elf, elf->wide ? 58 : 46);
  table->count = half_at(*elf, elf->wide ? 60 : 48);
  if (table->offset == 0) return true;
  size_t wanted = elf->wide ? sizeof(Elf64_Shdr) : sizeof(Elf32_Shdr);
  // A larger entry is accepted, since the table is stepped through by entry_size. The test also
  // keeps zero out of the division below.
  if (table->entry_size < wanted) return fail(elf, "section header size is wrong");
  // One header has to fit before the first one can be asked for an extended count.
  if (!fits(*elf, table->offset, table->entry_size))
    return fail(elf, "section headers run past the member");
  if (table->count == 0) table->count = section_at(*elf, table->offset).size;
  // The division comes first so that the product cannot wrap: with 64-byte entries in a 6400-byte
  // object, any count above 100 is turned away before it is multiplied.
  if (table->count > elf->size / table->entry_size ||
      !fits(*elf, table->offset, table->count * table->entry_size))
    return fail(elf, "section headers run past the member");
  return true;
}

// Info and section index follow the name directly in a 64-bit symbol, but come after value and
// size in a 32-bit one.
bool defined_for_linker(const ElfView& elf, size_t at) {
  unsigned char info = elf.bytes[at + (elf.wide ? 4 : 12)];
  uint16_t section = half_at(elf, at + (elf.wide ? 6 : 14));
  // Binding is the high four bits, type the low four: 0x12 is STB_GLOBAL (1) and STT_FUNC (2).
  int binding = info >> 4;
  int type = info & 0xf;
  bool visible =
      binding == STB_GLOBAL || binding == STB_WEAK || binding == STB_GNU_UNIQUE;
  // Of the special section indexes only SHN_UNDEF is refused, so SHN_COMMON and SHN_ABS count as
  // defined.
  return visible && section != SHN_UNDEF && type != STT_SECTION && type != STT_FILE;
}

// Names go to the sink as they are found, so a failure at a later symbol leaves the earlier ones
// already delivered.
bool read_symbols(ElfView* elf, const Section& symbols, const Section& strings,
                  ElfSymbolSink sink, void* context) {
  size_t entry = elf->wide ? sizeof(Elf64_Sym) : sizeof(Elf32_Sym);
  // An entry size of 0 is tolerated and read as the class's own symbol size.
  if (symbols.entry_size != 0 && symbols.entry_size != entry)
    return fail(elf, "symbol size is wrong");
  if (!fits(*elf, symbols.offset, symbols.size))
    return fail(elf, "symbol table runs past the member");
  if (!fits(*elf, strings.offset, strings.size))
    return fail(elf, "string table runs past the member");
  const char* names = reinterpret_cast<const char*>(elf->bytes + strings.offset);
  // Starts at the second entry, as the first is the reserved null symbol. A partial entry at the
  // end is ignored: with 24-byte entries and size 60, only the one at 24 is read.
  for (uint64_t at = entry; at + entry <= symbols.size; at += entry) {
    size_t symbol = static_cast<size_t>(symbols.offset + at);
    if (!defined_for_linker(*elf, symbol)) continue;
    uint32_t name = word_at(*elf, symbol);
    // Must come before the memchr, whose length strings.size - name would otherwise wrap.
    if (name >= strings.size) return fail(elf, "symbol name outside the string table");
    const void* end = memchr(names + name, '\0', strings.size - name);
    if (end == nullptr) return fail(elf, "symbol name runs past the string table");
    size_t length = static_cast<size_t>(static_cast<const char*>(end) - (names + name));
    if (length == 0) continue;
    sink(context, names + name, length);
  }
  return true;
}

// Only the first SHT_SYMTAB section is read; an object without one succeeds and gives no names.
bool read_object(ElfView* elf, ElfSymbolSink sink, void* context) {
  SectionTable table;
  if (!find_sections(elf, &table)) return false;
  for (uint64_t index = 0; index < table.count; index++) {
    Section symbols =
        section_at(*elf, static_cast<size_t>(table.offset + index * table.entry_size));
    if (symbols.type != SHT_SYMTAB) continue;
    // Index 0 is the null section, so a link of 0 means that none was set.
    if (symbols.link == 0 || symbols.link >= table.count)
      return fail(elf, "symbol table names no string table");
    Section strings = section_at(
        *elf, static_cast<size_t>(table.offset + symbols.link * table.entry_size));
    if (strings.type != SHT_STRTAB)
      return fail(elf, "symbol table names no string table");
    return read_symbols(elf, symbols, strings, sink, context);
  }
  return true;
}

}  // namespace

ElfObject elf_defined_symbols(const unsigned char* bytes, size_t size, ElfSymbolSink sink,
                              void* context, const char** reason) {
  // The size test comes first: it covers the magic as well as the class and byte order bytes read
  // below.
  if (size < EI_NIDENT || memcmp(bytes, ELFMAG, SELFMAG) != 0)
    return ElfObject::kNotObject;
  // Filled in before class and byte order are checked; nothing is read through it until both have
  // passed.
  ElfView elf{bytes, size, bytes[EI_CLASS] == ELFCLASS64, bytes[EI_DATA] == ELFDATA2MSB};
  if (bytes[EI_CLASS] != ELFCLASS32 && bytes[EI_CLASS] != ELFCLASS64) {
    *reason = "unknown ELF class";
    return ElfObject::kDamaged;
  }
  if (bytes[EI_DATA] != ELFDATA2LSB && bytes[EI_DATA] != ELFDATA2MSB) {
    *reason = "unknown ELF byte order";
    return ElfObject::kDamaged;
  }
  // The type is 2 bytes at offset 16, hence 18. The full header length is left to find_sections.
  if (size < 18) {
    *reason = "ELF header cut short";
    return ElfObject::kDamaged;
  }
  // Decided before any table is looked at, so an executable or shared library is not reported as
  // damaged for its tables.
  if (half_at(elf, 16) != ET_REL) return ElfObject::kNotObject;
  if (read_object(&elf, sink, context)) return ElfObject::kObject;
  *reason = elf.reason;
  return ElfObject::kDamaged;
}
