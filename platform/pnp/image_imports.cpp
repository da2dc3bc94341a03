#include "platform/pnp/image_imports.h"

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string_view>

namespace tk {
namespace {

// i386 images relocate with implicit addends, x86-64 ones with explicit ones; the slot kinds
// share their numbers (6 global data, 7 jump slot) between the two.
struct Elf32Layout {
  using Ehdr = Elf32_Ehdr;
  using Shdr = Elf32_Shdr;
  using Sym = Elf32_Sym;
  using Rel = Elf32_Rel;
  static constexpr std::uint32_t kRelocationSection = SHT_REL;
  static std::uint32_t Symbol(const Rel& r) { return ELF32_R_SYM(r.r_info); }
  static std::uint32_t Type(const Rel& r) { return ELF32_R_TYPE(r.r_info); }
};
struct Elf64Layout {
  using Ehdr = Elf64_Ehdr;
  using Shdr = Elf64_Shdr;
  using Sym = Elf64_Sym;
  using Rel = Elf64_Rela;
  static constexpr std::uint32_t kRelocationSection = SHT_RELA;
  static std::uint32_t Symbol(const Rel& r) { return ELF64_R_SYM(r.r_info); }
  static std::uint32_t Type(const Rel& r) { return ELF64_R_TYPE(r.r_info); }
};
static_assert(R_386_GLOB_DAT == R_X86_64_GLOB_DAT && R_386_JMP_SLOT == R_X86_64_JUMP_SLOT);

// A bound on the version chains, so that a looping chain in a damaged file ends.
constexpr std::size_t kMaxVersionEntries = 4096;

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> file) : file_(file) {}

  template <class T>
  bool Read(std::uint64_t offset, T& out) const {
    if (offset > file_.size() || file_.size() - offset < sizeof(T))
      return false;
    std::memcpy(&out, file_.data() + offset, sizeof(T));
    return true;
  }

  // The zero-terminated string at `offset` of a string table that spans [base, base + size).
  bool String(std::uint64_t base, std::uint64_t size, std::uint64_t offset, std::string& out) const {
    if (base > file_.size() || size > file_.size() - base || offset >= size)
      return false;
    const char* start = reinterpret_cast<const char*>(file_.data() + base + offset);
    const void* end = std::memchr(start, 0, size - offset);
    if (end == nullptr)
      return false;
    out.assign(start, static_cast<const char*>(end));
    return true;
  }

 private:
  std::span<const std::uint8_t> file_;
};

struct Version {
  std::string name;
  std::string library;
};

template <class Layout>
class ImportParser {
  using Ehdr = typename Layout::Ehdr;
  using Shdr = typename Layout::Shdr;
  using Sym = typename Layout::Sym;
  using Rel = typename Layout::Rel;

 public:
  ImportParser(std::span<const std::uint8_t> file, std::string& error)
      : reader_(file), error_(error) {}

  bool Parse(std::vector<ImageImport>& imports) {
    if (!ReadSections())
      return false;
    const Shdr* dynsym = FindSection(SHT_DYNSYM);
    if (dynsym == nullptr)
      return Fail("the image has no dynamic symbol table");
    if (dynsym->sh_entsize != sizeof(Sym) || dynsym->sh_link >= sections_.size())
      return Fail("the dynamic symbol table is malformed");
    const Shdr& strings = sections_[dynsym->sh_link];
    if (!ReadVersionNeeds())
      return false;
    const Shdr* versym = FindSection(SHT_GNU_versym);
    std::uint64_t count = dynsym->sh_size / sizeof(Sym);
    std::map<std::uint64_t, std::size_t> bySymbol; // symbol index to its import
    for (std::uint64_t index = 1; index < count; ++index) {
      Sym symbol;
      if (!reader_.Read(dynsym->sh_offset + index * sizeof(Sym), symbol))
        return Fail("the dynamic symbol table runs past the end of the file");
      if (symbol.st_shndx != SHN_UNDEF || symbol.st_name == 0)
        continue;
      ImageImport import;
      if (!reader_.String(strings.sh_offset, strings.sh_size, symbol.st_name, import.name))
        return Fail("a symbol name lies outside the string table");
      import.weak = ELF32_ST_BIND(symbol.st_info) == STB_WEAK;
      if (versym != nullptr && !ReadSymbolVersion(*versym, index, import))
        return false;
      bySymbol[index] = imports.size();
      imports.push_back(std::move(import));
    }
    return ReadRelocations(*dynsym, bySymbol, imports);
  }

 private:
  bool Fail(const char* sentence) {
    error_ = sentence;
    return false;
  }

  bool ReadSections() {
    Ehdr header;
    if (!reader_.Read(0, header))
      return Fail("the file is shorter than an ELF header");
    if (header.e_shentsize != sizeof(Shdr))
      return Fail("the section header size is not the ELF class's");
    sections_.resize(header.e_shnum);
    for (std::size_t i = 0; i < sections_.size(); ++i)
      if (!reader_.Read(header.e_shoff + i * sizeof(Shdr), sections_[i]))
        return Fail("the section headers run past the end of the file");
    return true;
  }

  // The relocations of every table that applies to the dynamic symbols.
  bool ReadRelocations(const Shdr& dynsym, const std::map<std::uint64_t, std::size_t>& bySymbol,
                       std::vector<ImageImport>& imports) {
    for (const Shdr& section : sections_) {
      if (section.sh_type != Layout::kRelocationSection || section.sh_link >= sections_.size() ||
          &sections_[section.sh_link] != &dynsym)
        continue;
      if (section.sh_entsize != sizeof(Rel))
        return Fail("a relocation table is malformed");
      for (std::uint64_t offset = 0; offset + sizeof(Rel) <= section.sh_size; offset += sizeof(Rel)) {
        Rel relocation;
        if (!reader_.Read(section.sh_offset + offset, relocation))
          return Fail("a relocation table runs past the end of the file");
        auto found = bySymbol.find(Layout::Symbol(relocation));
        if (found == bySymbol.end())
          continue;
        ImageImport& import = imports[found->second];
        std::uint32_t type = Layout::Type(relocation);
        if (type == R_386_GLOB_DAT || type == R_386_JMP_SLOT)
          import.slots.push_back(relocation.r_offset);
        else
          import.otherRelocations = true;
      }
    }
    return true;
  }

  const Shdr* FindSection(std::uint32_t type) const {
    auto found = std::find_if(sections_.begin(), sections_.end(),
                              [type](const Shdr& s) { return s.sh_type == type; });
    return found == sections_.end() ? nullptr : &*found;
  }

  // The version each index of the symbol version table stands for, from the chain of files the
  // image needs and, for each, the versions it needs from it.
  bool ReadVersionNeeds() {
    const Shdr* needs = FindSection(SHT_GNU_verneed);
    if (needs == nullptr)
      return true;
    if (needs->sh_link >= sections_.size())
      return Fail("the version needs table names no string table");
    const Shdr& strings = sections_[needs->sh_link];
    std::uint64_t offset = needs->sh_offset;
    std::size_t entries = 0;
    for (std::uint32_t file = 0; file < needs->sh_info; ++file) {
      Elf32_Verneed need; // Same layout in both ELF classes.
      std::string library;
      if (!reader_.Read(offset, need) ||
          !reader_.String(strings.sh_offset, strings.sh_size, need.vn_file, library))
        return Fail("the version needs table is malformed");
      std::uint64_t auxOffset = offset + need.vn_aux;
      for (std::uint32_t v = 0; v < need.vn_cnt; ++v) {
        Elf32_Vernaux aux;
        Version version{{}, library};
        if (++entries > kMaxVersionEntries || !reader_.Read(auxOffset, aux) ||
            !reader_.String(strings.sh_offset, strings.sh_size, aux.vna_name, version.name))
          return Fail("the version needs table is malformed");
        versions_[aux.vna_other] = std::move(version);
        auxOffset += aux.vna_next;
      }
      offset += need.vn_next;
    }
    return true;
  }

  bool ReadSymbolVersion(const Shdr& versym, std::uint64_t index, ImageImport& import) {
    Elf32_Half entry;
    if (!reader_.Read(versym.sh_offset + index * sizeof entry, entry))
      return Fail("the symbol version table runs past the end of the file");
    std::uint16_t versionIndex = entry & 0x7fff;
    if (versionIndex <= VER_NDX_GLOBAL)
      return true;
    auto found = versions_.find(versionIndex);
    if (found == versions_.end())
      return Fail("a symbol names a version that the image does not declare");
    import.version = found->second.name;
    import.library = found->second.library;
    return true;
  }

  Reader reader_;
  std::string& error_;
  std::vector<Shdr> sections_;
  std::map<std::uint16_t, Version> versions_;
};

bool IsKernelModule(std::string_view version) {
  return version == "NTOSKRNL" || version == "HAL" || version == "USBD" || version == "WMILIB";
}

// Bound to the C library, or left unversioned when the sanitizer runtime, which comes first in
// the link, supplies them.
bool IsCompilerEmittedRoutine(const ImageImport& import) {
  bool named = import.name == "memset" || import.name == "memcpy" || import.name == "memmove" ||
               import.name == "memcmp";
  return named && (import.version.empty() || std::string_view(import.version).starts_with("GLIBC_"));
}

bool IsSanitizerEntry(std::string_view name) {
  for (std::string_view prefix : {"__asan_", "__ubsan_", "__lsan_", "__sanitizer_", "__sancov_"})
    if (name.starts_with(prefix))
      return true;
  return false;
}

// Referenced weakly by the start files of every shared object the toolchain builds; none of
// them is a service the driver calls.
bool IsStartFileHook(const ImageImport& import) {
  if (!import.weak)
    return false;
  for (std::string_view name : {"__cxa_finalize", "__gmon_start__", "_ITM_registerTMCloneTable",
                                "_ITM_deregisterTMCloneTable"})
    if (import.name == name)
      return true;
  return false;
}

} // namespace

bool IsLoaderBoundRoutine(std::string_view name) { return name == "wcslen"; }

bool ReadImageImports(std::span<const std::uint8_t> file, std::vector<ImageImport>& imports,
                      std::string& error) {
  if (file.size() < EI_NIDENT || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0) {
    error = "the file is not an ELF image";
    return false;
  }
  if (file[EI_DATA] != ELFDATA2LSB) {
    error = "the image is not little-endian";
    return false;
  }
  if (file[EI_CLASS] == ELFCLASS32)
    return ImportParser<Elf32Layout>(file, error).Parse(imports);
  if (file[EI_CLASS] == ELFCLASS64)
    return ImportParser<Elf64Layout>(file, error).Parse(imports);
  error = "the image is of an unknown ELF class";
  return false;
}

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
