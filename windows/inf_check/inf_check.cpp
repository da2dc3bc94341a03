// Reads the driver's INF with the platform's own INF parser (the setup API) and checks that it
// installs what the driver needs on each kernel it serves; with --install it then installs the
// NT sections into this machine, files, registry and service, and checks what they left.
//
//   inf_check <inf> <driver version>
//   inf_check <inf> <driver version> --install <folder holding morvalquentis.sys>
//
// Prints one line per finding and exits 0 when everything holds, 1 at the first that does not.
#include <windows.h>
#include <setupapi.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

HINF Inf = INVALID_HANDLE_VALUE;

[[noreturn]] void Fail(const wchar_t* format, const std::wstring& detail) {
  std::fwprintf(stdout, L"inf_check: FAILED: ");
  std::fwprintf(stdout, format, detail.c_str());
  std::fwprintf(stdout, L"\n");
  std::exit(1);
}

void Found(const std::wstring& what) { std::fwprintf(stdout, L"inf_check: %ls\n", what.c_str()); }

// The fields of one line, as the parser reads them (strings substituted, quotes removed).
std::vector<std::wstring> Fields(INFCONTEXT& line) {
  std::vector<std::wstring> fields;
  DWORD count = SetupGetFieldCount(&line);
  for (DWORD field = 0; field <= count; ++field) {
    wchar_t buffer[512];
    DWORD needed = 0;
    if (!SetupGetStringFieldW(&line, field, buffer, ARRAYSIZE(buffer), &needed))
      buffer[0] = 0;
    fields.push_back(buffer);
  }
  return fields;
}

// Every line of a section: its key (field 0) and fields; a section that is missing fails.
std::vector<std::vector<std::wstring>> Section(const std::wstring& name) {
  INFCONTEXT line;
  if (!SetupFindFirstLineW(Inf, name.c_str(), nullptr, &line))
    Fail(L"no section [%ls]", name);
  std::vector<std::vector<std::wstring>> lines;
  do
    lines.push_back(Fields(line));
  while (SetupFindNextLine(&line, &line));
  return lines;
}

// The fields of the line `key` in `section`.
std::vector<std::wstring> Line(const std::wstring& section, const std::wstring& key) {
  INFCONTEXT line;
  if (!SetupFindFirstLineW(Inf, section.c_str(), key.c_str(), &line))
    Fail(L"no %ls", L"[" + section + L"] " + key);
  return Fields(line);
}

bool SameText(const std::wstring& a, const std::wstring& b) {
  return CompareStringW(LOCALE_INVARIANT, NORM_IGNORECASE, a.c_str(), -1, b.c_str(), -1) ==
         CSTR_EQUAL;
}

void Expect(const std::wstring& section, const std::wstring& key, size_t field,
            const std::wstring& expected) {
  std::vector<std::wstring> fields = Line(section, key);
  std::wstring where = L"[" + section + L"] " + key;
  if (fields.size() <= field || !SameText(fields[field], expected))
    Fail(L"%ls", where + L" is \"" + (fields.size() > field ? fields[field] : L"") +
                     L"\", not \"" + expected + L"\"");
  Found(where + L" = " + expected);
}

// A section holds a line without a key whose fields begin with these.
void ExpectLine(const std::wstring& section, const std::vector<std::wstring>& expected) {
  for (const auto& fields : Section(section)) {
    bool match = fields.size() > expected.size();
    for (size_t i = 0; match && i < expected.size(); ++i)
      match = SameText(fields[i + 1], expected[i]);
    if (match) {
      std::wstring shown;
      for (const auto& field : expected)
        shown += (shown.empty() ? L"" : L",") + field;
      Found(L"[" + section + L"] has " + shown);
      return;
    }
  }
  std::wstring shown;
  for (const auto& field : expected)
    shown += (shown.empty() ? L"" : L",") + field;
  Fail(L"%ls", L"[" + section + L"] has no line " + shown);
}

// The section a list-valued directive (CopyFiles, AddReg) of an install section names.
std::wstring Named(const std::wstring& section, const std::wstring& directive) {
  std::vector<std::wstring> fields = Line(section, directive);
  if (fields.size() < 2 || fields[1].empty())
    Fail(L"%ls", L"[" + section + L"] " + directive + L" names no section");
  return fields[1];
}

const wchar_t* const HardwareIds[] = {L"USB\\VID_7A3C&PID_0101", L"USB\\VID_7A3C&PID_0102"};
const wchar_t* const DriverFile = L"morvalquentis.sys";

void CheckVersion(const std::wstring& version) {
  Expect(L"Version", L"Signature", 1, L"$Chicago$");
  Expect(L"Version", L"Class", 1, L"Morvalquentis");
  Expect(L"Version", L"ClassGuid", 1, L"{C42A87D1-ECDF-430C-AE5C-A251E8442BD9}");
  Expect(L"Version", L"Provider", 1, L"Morvalquentis");
  Expect(L"Version", L"CatalogFile", 1, L"morvalquentis.cat");
  std::vector<std::wstring> driverVer = Line(L"Version", L"DriverVer");
  if (driverVer.size() < 3 || driverVer[2] != version)
    Fail(L"DriverVer does not carry version %ls", version);
  Found(L"[Version] DriverVer = " + driverVer[1] + L"," + driverVer[2]);
  // The class installs from both class sections, with its name.
  for (const wchar_t* section : {L"ClassInstall", L"ClassInstall32"})
    ExpectLine(Named(section, L"AddReg"), {L"HKR", L"", L"", L"", L"Morvalquentis devices"});
}

// Both model sections (undecorated for 98, Me and 2000, NTx86 for XP) give both hardware IDs
// the one install section; the manufacturer line offers the decoration.
std::wstring CheckModels() {
  std::vector<std::wstring> manufacturer = Section(L"Manufacturer").front();
  if (manufacturer.size() < 3 || !SameText(manufacturer[2], L"NTx86"))
    Fail(L"%ls", L"the [Manufacturer] line does not offer NTx86 models");
  std::wstring install;
  for (const std::wstring& models : {manufacturer[1], manufacturer[1] + L".NTx86"}) {
    for (const wchar_t* id : HardwareIds) {
      bool listed = false;
      for (const auto& fields : Section(models)) {
        if (fields.size() >= 3 && SameText(fields[2], id)) {
          listed = true;
          if (install.empty())
            install = fields[1];
          if (!SameText(fields[1], install))
            Fail(L"%ls", std::wstring(id) + L" installs from " + fields[1] + L", not " + install);
        }
      }
      if (!listed)
        Fail(L"%ls", L"[" + models + L"] does not list " + id);
      Found(L"[" + models + L"] " + id + L" -> [" + install + L"]");
    }
  }
  return install;
}

// The files: the driver from disk 1 into %windir%\System32\Drivers.
void CheckFiles(const std::wstring& install) {
  for (const std::wstring& section : {install, install + L".NT"})
    ExpectLine(Named(section, L"CopyFiles"), {DriverFile});
  Expect(L"DestinationDirs", L"DefaultDestDir", 1, L"10");
  Expect(L"DestinationDirs", L"DefaultDestDir", 2, L"System32\\Drivers");
  Expect(L"SourceDisksFiles", DriverFile, 1, L"1");
  Line(L"SourceDisksNames", L"1");
}

// 98 and Me: NTKERN loads the driver.
void CheckLegacyLoad(const std::wstring& install) {
  std::wstring addReg = Named(install, L"AddReg");
  ExpectLine(addReg, {L"HKR", L"", L"DevLoader", L"", L"*ntkern"});
  ExpectLine(addReg, {L"HKR", L"", L"NTMPDriver", L"", DriverFile});
}

// 2000 and XP: the device's function driver is a demand-start kernel service whose Parameters
// key holds the selective suspend switch, off, kept across a reinstall.
void CheckService(const std::wstring& install) {
  std::vector<std::wstring> add = Line(install + L".NT.Services", L"AddService");
  if (add.size() < 4 || !SameText(add[1], L"Morvalquentis") || add[2] != L"0x00000002")
    Fail(L"%ls", L"AddService does not install Morvalquentis as the device's function driver");
  Found(L"AddService = Morvalquentis, 0x00000002 (the function driver), [" + add[3] + L"]");
  const std::wstring& service = add[3];
  Expect(service, L"ServiceType", 1, L"1");
  Expect(service, L"StartType", 1, L"3");
  Expect(service, L"ErrorControl", 1, L"1");
  std::vector<std::wstring> binary = Line(service, L"ServiceBinary");
  std::wstring path = binary.size() > 1 ? binary[1] : L"";
  if (path.size() < 26 || !SameText(path.substr(path.size() - 26), L"\\drivers\\morvalquentis.sys"))
    Fail(L"ServiceBinary %ls is not the copied driver", path);
  Found(L"[" + service + L"] ServiceBinary = " + path);
  ExpectLine(Named(service, L"AddReg"),
             {L"HKR", L"Parameters", L"MorvalquentisEnable", L"0x00010003", L"0"});
}

DWORD RegistryDword(const wchar_t* key, const wchar_t* name) {
  DWORD value = 0, size = sizeof(value), type = 0;
  HKEY handle;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &handle) != ERROR_SUCCESS)
    Fail(L"no key HKLM\\%ls", key);
  LONG result = RegQueryValueExW(handle, name, nullptr, &type, (BYTE*)&value, &size);
  RegCloseKey(handle);
  if (result != ERROR_SUCCESS || type != REG_DWORD)
    Fail(L"no REG_DWORD %ls", std::wstring(key) + L"\\" + name);
  return value;
}

// Installs the NT sections as the device installer would for a device of ours (files, the
// service and its registry values), then reads back what they left.
void Install(const std::wstring& install, const std::wstring& source) {
  std::wstring section = install + L".NT";
  void* context = SetupInitDefaultQueueCallback(nullptr);
  BOOL copied = SetupInstallFromInfSectionW(nullptr, Inf, section.c_str(), SPINST_FILES, nullptr,
                                            source.c_str(), 0, SetupDefaultQueueCallbackW,
                                            context, nullptr, nullptr);
  SetupTermDefaultQueueCallback(context);
  if (!copied)
    Fail(L"%ls", L"the files of [" + section + L"] did not install");
  std::wstring services = section + L".Services";
  if (!SetupInstallServicesFromInfSectionW(Inf, services.c_str(), 0))
    Fail(L"%ls", L"the services of [" + services + L"] did not install");

  wchar_t drivers[MAX_PATH];
  GetWindowsDirectoryW(drivers, MAX_PATH);
  std::wstring copy = std::wstring(drivers) + L"\\System32\\Drivers\\" + DriverFile;
  if (GetFileAttributesW(copy.c_str()) == INVALID_FILE_ATTRIBUTES)
    Fail(L"%ls was not copied", copy);
  Found(L"installed " + copy);

  const wchar_t* key = L"System\\CurrentControlSet\\Services\\Morvalquentis";
  struct {
    const wchar_t* name;
    DWORD value;
  } const values[] = {{L"Type", 1}, {L"Start", 3}, {L"ErrorControl", 1}};
  for (const auto& value : values) {
    if (RegistryDword(key, value.name) != value.value)
      Fail(L"the service's %ls is not as the INF says", value.name);
    Found(std::wstring(L"service ") + value.name + L" = " + std::to_wstring(value.value));
  }
  std::wstring parameters = std::wstring(key) + L"\\Parameters";
  if (RegistryDword(parameters.c_str(), L"MorvalquentisEnable") != 0)
    Fail(L"%ls", L"MorvalquentisEnable is not 0 after the install");
  Found(L"service Parameters\\MorvalquentisEnable = 0");
}

} // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3 && !(argc == 5 && std::wstring(argv[3]) == L"--install")) {
    std::fwprintf(stderr, L"usage: inf_check <inf> <version> [--install <source folder>]\n");
    return 2;
  }
  UINT errorLine = 0;
  Inf = SetupOpenInfFileW(argv[1], nullptr, INF_STYLE_WIN4, &errorLine);
  if (Inf == INVALID_HANDLE_VALUE)
    Fail(L"the parser refuses it (line %ls)", std::to_wstring(errorLine));
  CheckVersion(argv[2]);
  std::wstring install = CheckModels();
  CheckFiles(install);
  CheckLegacyLoad(install);
  CheckService(install);
  if (argc == 5)
    Install(install, argv[4]);
  SetupCloseInfFile(Inf);
  std::fwprintf(stdout, L"inf_check: every check holds\n");
  return 0;
}
