// For unit tests: ELF relocatable objects of either class and byte order,
// built field by field (a null section, a symbol table and its string
// table), and the offsets of fields a test damages.
#pragma once
#include <elf.h>

#include <cstring>
#include <string>
#include <vector>

struct ElfTestSymbol {
  std::string name;
  int binding;
  int type;
  uint16_t section;
};

// A relocatable object with a null section, a symbol table and its string
// table, laid out as: ELF header, section headers, symbols, names.
class ObjectBuilder {
 public:
  ObjectBuilder(bool wide, bool big_endian) : wide_(wide), big_(big_endian) {}

  std::string build(const std::vector<ElfTestSymbol>& symbols, uint16_t type = ET_REL) {
    std::string names(1, '\0');
    std::vector<uint32_t> name_offsets;
    for (const ElfTestSymbol& symbol : symbols) {
      name_offsets.push_back(static_cast<uint32_t>(names.size()));
      names += symbol.name + '\0';
    }
    size_t header = wide_ ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
    size_t section = wide_ ? sizeof(Elf64_Shdr) : sizeof(Elf32_Shdr);
    size_t entry = wide_ ? sizeof(Elf64_Sym) : sizeof(Elf32_Sym);
    size_t sections_at = header;
    size_t symbols_at = sections_at + 3 * section;
    size_t names_at = symbols_at + (symbols.size() + 1) * entry;
    bytes_.assign(names_at + names.size(), '\0');
    memcpy(&bytes_[0], ELFMAG, SELFMAG);
    bytes_[EI_CLASS] = static_cast<char>(wide_ ? ELFCLASS64 : ELFCLASS32);
    bytes_[EI_DATA] = static_cast<char>(big_ ? ELFDATA2MSB : ELFDATA2LSB);
    bytes_[EI_VERSION] = EV_CURRENT;
    put(16, type, 2);
    put(wide_ ? 40 : 32, sections_at, wide_ ? 8 : 4);
    put(wide_ ? 58 : 46, section, 2);
    put(wide_ ? 60 : 48, 3, 2);
    put_section(sections_at + section, SHT_SYMTAB, symbols_at,
                (symbols.size() + 1) * entry, 2, entry);
    put_section(sections_at + 2 * section, SHT_STRTAB, names_at, names.size(), 0, 0);
    for (size_t i = 0; i < symbols.size(); i++) {
      size_t at = symbols_at + (i + 1) * entry;
      put(at, name_offsets[i], 4);
      char info = static_cast<char>(symbols[i].binding << 4 | symbols[i].type);
      bytes_[at + (wide_ ? 4 : 12)] = info;
      put(at + (wide_ ? 6 : 14), symbols[i].section, 2);
    }
    memcpy(&bytes_[names_at], names.data(), names.size());
    return bytes_;
  }

  // Where a field of the section header at index lies, for damaging it.
  size_t section_field(int index, int field32, int field64) const {
    size_t header = wide_ ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
    size_t section = wide_ ? sizeof(Elf64_Shdr) : sizeof(Elf32_Shdr);
    return header + static_cast<size_t>(index) * section +
           static_cast<size_t>(wide_ ? field64 : field32);
  }

  void put(size_t at, uint64_t value, int width) {
    for (int i = 0; i < width; i++) {
      int shift = 8 * (big_ ? width - 1 - i : i);
      bytes_[at + static_cast<size_t>(i)] = static_cast<char>(value >> shift & 0xff);
    }
  }
  bool wide() const { return wide_; }
  std::string& bytes() { return bytes_; }

 private:
  void put_section(size_t at, uint32_t type, uint64_t offset, uint64_t size,
                   uint32_t link, uint64_t entry_size) {
    int word = wide_ ? 8 : 4;
    put(at + 4, type, 4);
    put(at + (wide_ ? 24 : 16), offset, word);
    put(at + (wide_ ? 32 : 20), size, word);
    put(at + (wide_ ? 40 : 24), link, 4);
    put(at + (wide_ ? 56 : 36), entry_size, word);
  }

  bool wide_;
  bool big_;
  std::string bytes_;
};
