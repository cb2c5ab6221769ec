// Unit tests of the ELF reader: objects of both classes and byte orders
// built field by field, the symbols it takes and leaves, and damaged
// tables.
#include "archive/elf_symbols.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/elf_test_objects.h"

namespace {

// Builds each string from pointer and length, the way the sink receives a name, and keeps a copy
// of its own.
void collect(void* context, const char* name, size_t length) {
  static_cast<std::vector<std::string>*>(context)->emplace_back(name, length);
}

// Names are appended to what the vector already holds; it is not cleared between calls.
ElfObject read(const std::string& bytes, std::vector<std::string>* names,
               const char** reason) {
  return elf_defined_symbols(reinterpret_cast<const unsigned char*>(bytes.data()),
                             bytes.size(), collect, names, reason);
}

// Four of these eight are expected back. The local one, the two undefined ones and the section
// symbol are left out, while the common and absolute ones stay in.
const std::vector<ElfTestSymbol> kMixed = {
    {"global_function", STB_GLOBAL, STT_FUNC, 1},
    {"local_helper", STB_LOCAL, STT_FUNC, 1},
    {"undefined_call", STB_GLOBAL, STT_NOTYPE, SHN_UNDEF},
    {"weak_default", STB_WEAK, STT_FUNC, 1},
    {"common_buffer", STB_GLOBAL, STT_OBJECT, SHN_COMMON},
    {"absolute_value", STB_GLOBAL, STT_NOTYPE, SHN_ABS},
    {"weak_undefined", STB_WEAK, STT_NOTYPE, SHN_UNDEF},
    {"", STB_GLOBAL, STT_SECTION, 1},
};

TEST(ElfSymbols, TakesDefinedGlobalAndWeakSymbolsInEveryClassAndByteOrder) {
  for (bool wide : {false, true})
    for (bool big : {false, true}) {
      SCOPED_TRACE(std::string(wide ? "64" : "32") + (big ? " big" : " little"));
      ObjectBuilder builder(wide, big);
      std::vector<std::string> names;
      const char* reason = nullptr;
      ASSERT_EQ(read(builder.build(kMixed), &names, &reason), ElfObject::kObject);
      // Comparing whole vectors checks the order too, which must be that of the symbol table.
      EXPECT_EQ(names, (std::vector<std::string>{"global_function", "weak_default",
                                                 "common_buffer", "absolute_value"}));
    }
}

TEST(ElfSymbols, OtherFilesAreNoObjects) {
  ObjectBuilder builder(true, false);
  std::vector<std::string> names;
  const char* reason = nullptr;
  // The first three are shorter than EI_NIDENT and stop at the size test. The last two are
  // well-formed apart from their type, so they get as far as the ET_REL test.
  for (const std::string& bytes :
       {std::string("just text\n"), std::string(),
        std::string("\x7f"
                    "EL"),
        builder.build(kMixed, ET_DYN), builder.build(kMixed, ET_EXEC)}) {
    EXPECT_EQ(read(bytes, &names, &reason), ElfObject::kNotObject);
  }
  EXPECT_TRUE(names.empty());
}

TEST(ElfSymbols, DamagedTablesAreReportedWithTheirReason) {
  // Each damage is done to a finished object. The cut to 30 bytes still leaves the type readable,
  // so it is find_sections that reports it, the header being 52 or 64 bytes long.
  struct Case {
    const char* what;
    void (*damage)(ObjectBuilder* builder);
    const char* reason;
  } cases[] = {
      {"cut inside the header", [](ObjectBuilder* b) { b->bytes().resize(30); },
       "ELF header cut short"},
      {"bad class", [](ObjectBuilder* b) { b->bytes()[EI_CLASS] = 7; },
       "unknown ELF class"},
      {"section headers past the end",
       [](ObjectBuilder* b) { b->put(b->wide() ? 40 : 32, 1u << 30, b->wide() ? 8 : 4); },
       "section headers run past the member"},
      {"symbols past the end",
       [](ObjectBuilder* b) {
         // Section 1 is the symbol table; its size becomes 1 MiB, far more than the object holds.
         b->put(b->section_field(1, 20, 32), 1u << 20, b->wide() ? 8 : 4);
       },
       "symbol table runs past the member"},
      {"no string table linked",
       [](ObjectBuilder* b) { b->put(b->section_field(1, 24, 40), 9, 4); },
       "symbol table names no string table"},
      {"name outside the strings",
       [](ObjectBuilder* b) {
         // Shrinks the string table to its leading NUL. The name "first" starts at offset 1, which
         // is no longer below the size of 1.
         b->put(b->section_field(2, 20, 32), 1, b->wide() ? 8 : 4);
       },
       "symbol name outside the string table"},
      {"strings without their end", [](ObjectBuilder* b) { b->bytes().back() = 'x'; },
       "symbol name runs past the string table"},
  };
  for (const Case& c : cases)
    for (bool wide : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (wide ? " 64" : " 32"));
      // Runs 64-bit little-endian and 32-bit big-endian, so both byte orders are met without
      // doubling the runs.
      ObjectBuilder builder(wide, !wide);
      // The result is ignored because the damage is done to the builder's own bytes. The names
      // come last in the object, so its final byte is the NUL of "last", which the unterminated
      // case overwrites.
      builder.build(
          {{"first", STB_GLOBAL, STT_FUNC, 1}, {"last", STB_GLOBAL, STT_FUNC, 1}});
      c.damage(&builder);
      std::vector<std::string> names;
      const char* reason = nullptr;
      // The names are not compared: in the unterminated case "first" has already reached the sink
      // when "last" fails.
      EXPECT_EQ(read(builder.bytes(), &names, &reason), ElfObject::kDamaged);
      EXPECT_STREQ(reason, c.reason);
    }
}

}  // namespace
