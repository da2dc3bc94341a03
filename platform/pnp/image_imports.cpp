/*
 * Reads which symbols an ELF image takes from outside and judges whether a driver may take them.
 * ReadImageImports checks the identification bytes and opens a copy of the file with libelf.
 * ImportParser then reads the version names, collects the undefined dynamic symbols with their
 * versions, and last attaches to each the relocations that refer to it. That order matters, since
 * each step looks things up in what the one before it stored. ForbiddenImports works on the
 * finished list alone.
 */
#include "platform/pnp/image_imports.h"

#include <gelf.h>
#include <libelf.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string_view>

namespace tk {
namespace {

// i386 images relocate with implicit addends, x86-64 ones with explicit ones; the slot kinds
// share their numbers (6 global data, 7 jump slot) between the two.
static_assert(R_386_GLOB_DAT == R_X86_64_GLOB_DAT && R_386_JMP_SLOT == R_X86_64_JUMP_SLOT);

// A bound on the version chains, so that a looping chain in a damaged file ends.
constexpr std::size_t kMaxVersionEntries = 4096;

// A version name and the needed file it is expected from, as the version needs table pairs them.
struct Version {
  std::string name;
  std::string library;
};

struct ElfEnd {
  void operator()(Elf* elf) const { elf_end(elf); }
};

// The imports of one image, read through libelf, which checks every table and entry it hands
// out against the bytes it was given.
class ImportParser {
 public:
  ImportParser(Elf* elf, std::string& error) : elf_(elf), error_(error) {}

  // Appends to `imports`; on failure the entries found so far stay there, so the list counts only
  // when the result is true.
  bool Parse(std::vector<ImageImport>& imports) {
    Elf_Scn* dynsym = FindSection(SHT_DYNSYM);
    GElf_Shdr dynsymHeader;
    if (dynsym == nullptr || gelf_getshdr(dynsym, &dynsymHeader) == nullptr)
      return Fail("the image has no dynamic symbol table");
    Elf_Data* symbols = elf_getdata(dynsym, nullptr);
    // The entry size must be libelf's own for this class (16 bytes for 32-bit, 24 for 64-bit),
    // which also keeps the division below from dividing by zero.
    if (symbols == nullptr || dynsymHeader.sh_entsize != gelf_fsize(elf_, ELF_T_SYM, 1, EV_CURRENT))
      return Fail("the dynamic symbol table is malformed");
    if (!ReadVersionNeeds())
      return false;
    Elf_Data* versions = SectionData(FindSection(SHT_GNU_versym));
    std::map<std::uint64_t, std::size_t> bySymbol; // symbol index to its import
    const std::uint64_t count = dynsymHeader.sh_size / dynsymHeader.sh_entsize;
    // Entry 0 of a symbol table is the reserved null symbol. A table of 240 bytes with 24-byte
    // entries has 10, of which 1 to 9 are read.
    for (std::uint64_t index = 1; index < count; ++index) {
      GElf_Sym symbol;
      if (gelf_getsym(symbols, static_cast<int>(index), &symbol) == nullptr)
        return Fail("the dynamic symbol table runs past the end of the file");
      // A symbol with a section is defined by the image itself and so is no import.
      if (symbol.st_shndx != SHN_UNDEF || symbol.st_name == 0)
        continue;
      ImageImport import;
      const char* name = elf_strptr(elf_, dynsymHeader.sh_link, symbol.st_name);
      if (name == nullptr)
        return Fail("a symbol name lies outside the string table");
      import.name = name;
      import.weak = GELF_ST_BIND(symbol.st_info) == STB_WEAK;
      if (versions != nullptr && !ReadSymbolVersion(versions, index, import))
        return false;
      // A position, not a pointer, since the vector may move its elements as it grows.
      bySymbol[index] = imports.size();
      imports.push_back(std::move(import));
    }
    return ReadRelocations(elf_ndxscn(dynsym), bySymbol, imports);
  }

 private:
  // Always returns false, so a caller can report and leave in one statement. elf_errno clears the
  // code it returns, so it is read once and kept.
  bool Fail(const char* sentence) {
    error_ = sentence;
    if (const int code = elf_errno(); code != 0)
      error_ += std::string(" (") + elf_errmsg(code) + ")";
    return false;
  }

  // Gives the first section of the type and passes over headers that cannot be read; null when
  // there is none.
  Elf_Scn* FindSection(std::uint32_t type) const {
    for (Elf_Scn* section = elf_nextscn(elf_, nullptr); section != nullptr;
         section = elf_nextscn(elf_, section)) {
      GElf_Shdr header;
      if (gelf_getshdr(section, &header) != nullptr && header.sh_type == type)
        return section;
    }
    return nullptr;
  }

  // Lets a missing section through as null, so an optional table needs no check of its own.
  static Elf_Data* SectionData(Elf_Scn* section) {
    return section == nullptr ? nullptr : elf_getdata(section, nullptr);
  }

  // The relocations of every table that applies to the dynamic symbols.
  bool ReadRelocations(std::size_t dynsymIndex, const std::map<std::uint64_t, std::size_t>& bySymbol,
                       std::vector<ImageImport>& imports) {
    for (Elf_Scn* section = elf_nextscn(elf_, nullptr); section != nullptr;
         section = elf_nextscn(elf_, section)) {
      GElf_Shdr header;
      if (gelf_getshdr(section, &header) == nullptr)
        return Fail("the section headers run past the end of the file");
      const bool implicit = header.sh_type == SHT_REL;
      // Other sections, and relocation tables tied to another symbol table, are skipped: their
      // symbol indexes would mean nothing in `bySymbol`.
      if ((!implicit && header.sh_type != SHT_RELA) || header.sh_link != dynsymIndex)
        continue;
      Elf_Data* data = elf_getdata(section, nullptr);
      const std::size_t size = gelf_fsize(elf_, implicit ? ELF_T_REL : ELF_T_RELA, 1, EV_CURRENT);
      if (data == nullptr || header.sh_entsize != size)
        return Fail("a relocation table is malformed");
      for (std::size_t index = 0; index < header.sh_size / size; ++index) {
        GElf_Rela relocation;
        if (implicit) {
          GElf_Rel rel;
          if (gelf_getrel(data, static_cast<int>(index), &rel) == nullptr)
            return Fail("a relocation table runs past the end of the file");
          // The implicit form has no addend field. Only the offset and the type are used below, so
          // 0 serves.
          relocation = {rel.r_offset, rel.r_info, 0};
        } else if (gelf_getrela(data, static_cast<int>(index), &relocation) == nullptr) {
          return Fail("a relocation table runs past the end of the file");
        }
        // Relocations without a symbol, or against one the image defines, are not in the map and
        // concern no import.
        auto found = bySymbol.find(GELF_R_SYM(relocation.r_info));
        if (found == bySymbol.end())
          continue;
        ImageImport& import = imports[found->second];
        const std::uint64_t type = GELF_R_TYPE(relocation.r_info);
        // By the assertion above, these two types cover both architectures. One import may have
        // several slots, and each is kept; a relocation of another type only sets the flag, which
        // makes BindLoaderRoutines refuse a routine it would have to bind.
        if (type == R_386_GLOB_DAT || type == R_386_JMP_SLOT)
          import.slots.push_back(relocation.r_offset);
        else
          import.otherRelocations = true;
      }
    }
    return true;
  }

  // The version each index of the symbol version table stands for, from the chain of files the
  // image needs and, for each, the versions it needs from it.
  bool ReadVersionNeeds() {
    Elf_Scn* section = FindSection(SHT_GNU_verneed);
    // An image without this table is accepted, but a symbol that then names a version fails in
    // ReadSymbolVersion.
    if (section == nullptr)
      return true;
    GElf_Shdr header;
    Elf_Data* data = elf_getdata(section, nullptr);
    if (gelf_getshdr(section, &header) == nullptr || data == nullptr)
      return Fail("the version needs table is malformed");
    int offset = 0;
    std::size_t entries = 0;
    for (std::uint32_t file = 0; file < header.sh_info; ++file) {
      GElf_Verneed need;
      const char* library = nullptr;
      if (gelf_getverneed(data, offset, &need) == nullptr ||
          (library = elf_strptr(elf_, header.sh_link, need.vn_file)) == nullptr)
        return Fail("the version needs table is malformed");
      // Each offset in the chains is relative to the entry that holds it. With a file entry at 0,
      // vn_aux 16, two versions 16 apart and vn_next 48, the versions are read at 16 and 32 and
      // the next file at 48.
      int auxOffset = offset + static_cast<int>(need.vn_aux);
      for (std::uint32_t v = 0; v < need.vn_cnt; ++v) {
        GElf_Vernaux aux;
        const char* name = nullptr;
        // The count runs across all files, so the 4097th version entry fails the image.
        if (++entries > kMaxVersionEntries || gelf_getvernaux(data, auxOffset, &aux) == nullptr ||
            (name = elf_strptr(elf_, header.sh_link, aux.vna_name)) == nullptr)
          return Fail("the version needs table is malformed");
        // vna_other is the number the symbol version table uses for this version, which makes it
        // the key for ReadSymbolVersion.
        versions_[aux.vna_other] = Version{name, library};
        auxOffset += static_cast<int>(aux.vna_next);
      }
      offset += static_cast<int>(need.vn_next);
    }
    return true;
  }

  bool ReadSymbolVersion(Elf_Data* versions, std::uint64_t index, ImageImport& import) {
    GElf_Versym entry;
    if (gelf_getversym(versions, static_cast<int>(index), &entry) == nullptr)
      return Fail("the symbol version table runs past the end of the file");
    // The top bit marks a hidden version and is not part of the index: 0x8003 is version 3.
    const std::uint16_t versionIndex = entry & 0x7fff;
    // Indexes 0 (local) and 1 (global) stand for no version, so `version` and `library` stay
    // empty.
    if (versionIndex <= VER_NDX_GLOBAL)
      return true;
    auto found = versions_.find(versionIndex);
    if (found == versions_.end())
      return Fail("a symbol names a version that the image does not declare");
    import.version = found->second.name;
    import.library = found->second.library;
    return true;
  }

  Elf* elf_;
  // The caller's string, so the sentence outlasts the parser.
  std::string& error_;
  std::map<std::uint16_t, Version> versions_;
};

// Compares the symbol's version name, not the library file it comes from, and the match is exact.
bool IsKernelModule(std::string_view version) {
  return version == "NTOSKRNL" || version == "HAL" || version == "USBD" || version == "WMILIB";
}

// Bound to the C library, or left unversioned when the sanitizer runtime, which comes first in
// the link, supplies them.
bool IsCompilerEmittedRoutine(const ImageImport& import) {
  // Both tests must hold: `strlen` with a GLIBC_ version fails on its name, `memcpy` with another
  // module's version on its version.
  bool named = import.name == "memset" || import.name == "memcpy" || import.name == "memmove" ||
               import.name == "memcmp";
  return named && (import.version.empty() || std::string_view(import.version).starts_with("GLIBC_"));
}

// Goes by prefix alone, whatever the version: `__asan_init` passes.
bool IsSanitizerEntry(std::string_view name) {
  for (std::string_view prefix : {"__asan_", "__ubsan_", "__lsan_", "__sanitizer_", "__sancov_"})
    if (name.starts_with(prefix))
      return true;
  return false;
}

// Referenced weakly by the start files of every shared object the toolchain builds; none of
// them is a service the driver calls.
bool IsStartFileHook(const ImageImport& import) {
  // A strong reference to one of these names is not excused.
  if (!import.weak)
    return false;
  for (std::string_view name : {"__cxa_finalize", "__gmon_start__", "_ITM_registerTMCloneTable",
                                "_ITM_deregisterTMCloneTable"})
    if (import.name == name)
      return true;
  return false;
}

} // namespace

// A name accepted here passes ForbiddenImports whatever its version, because the load rebinds it
// afterwards.
bool IsLoaderBoundRoutine(std::string_view name) { return name == "wcslen"; }

bool ReadImageImports(std::span<const std::uint8_t> file, std::vector<ImageImport>& imports,
                      std::string& error) {
  // The size check comes first, so that the identification bytes read here and below exist.
  if (file.size() < EI_NIDENT || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0) {
    error = "the file is not an ELF image";
    return false;
  }
  if (file[EI_DATA] != ELFDATA2LSB) {
    error = "the image is not little-endian";
    return false;
  }
  if (file[EI_CLASS] != ELFCLASS32 && file[EI_CLASS] != ELFCLASS64) {
    error = "the image is of an unknown ELF class";
    return false;
  }
  // libelf requires this call before it opens an image.
  if (elf_version(EV_CURRENT) == EV_NONE) {
    error = "libelf does not read the current ELF version";
    return false;
  }
  // libelf may convert a file's tables in the memory it reads them from: it gets a copy.
  std::vector<char> copy(file.begin(), file.end());
  // Declared after `copy`, so it is destroyed first: libelf works in that buffer until elf_end.
  std::unique_ptr<Elf, ElfEnd> elf(elf_memory(copy.data(), copy.size()));
  GElf_Ehdr header;
  if (elf == nullptr || elf_kind(elf.get()) != ELF_K_ELF || gelf_getehdr(elf.get(), &header) == nullptr) {
    error = "the file is shorter than an ELF header";
    return false;
  }
  std::size_t sections = 0;
  if (elf_getshdrnum(elf.get(), &sections) != 0) {
    error = "the section headers run past the end of the file";
    return false;
  }
  return ImportParser(elf.get(), error).Parse(imports);
}

// One matching rule is enough to excuse an import. The rest are returned in their order; an empty
// result lets the load go on.
std::vector<ImageImport> ForbiddenImports(std::span<const ImageImport> imports) {
  std::vector<ImageImport> forbidden;
  for (const ImageImport& import : imports) {
    if (IsKernelModule(import.version) || IsLoaderBoundRoutine(import.name) ||
        IsCompilerEmittedRoutine(import) || IsSanitizerEntry(import.name) || IsStartFileHook(import))
      continue;
    forbidden.push_back(import);
  }
  return forbidden;
}

} // namespace tk
