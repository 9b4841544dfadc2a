// FindResource / LoadResource / LockResource / SizeofResource, and the
// message lookup FormatMessageA uses, on the resource views of modules.
#include <winhost.h>

#include "messages.h"
#include "modules.h"
#include "resimage.h"

namespace k32 {

DWORD FindMessage(HMODULE module, DWORD id, DWORD languageId, Message *out) {
  Resource table;
  DWORD status = ModuleMessageTable(module, languageId, &table);
  if (status != ERROR_SUCCESS) return status;
  return FindMessageInTable(table.data, table.size, id, out);
}

HMODULE SystemMessageModule() {
  static HMODULE self = HostModuleFromAddress(reinterpret_cast<LPCVOID>(&SystemMessageModule));
  return self;
}

}  // namespace k32

namespace {

HRSRC Find(HMODULE module, LPCSTR type, LPCSTR name, DWORD language) {
  if (type == nullptr || name == nullptr) {
    SetLastError(type == nullptr ? ERROR_RESOURCE_TYPE_NOT_FOUND : ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  k32::Image image;
  DWORD status = k32::ModuleImage(module, &image);
  k32::Resource found;
  if (status == ERROR_SUCCESS) {
    status = k32::FindImageResource(image, k32::ParseResName(type), k32::ParseResName(name),
                                    k32::LanguagesFor(language), &found);
  }
  if (status != ERROR_SUCCESS) {
    SetLastError(status);
    return nullptr;
  }
  return reinterpret_cast<HRSRC>(const_cast<BYTE *>(found.handle));
}

bool Decode(HMODULE module, HRSRC resource, k32::Resource *out) {
  k32::Image image;
  bool known = module != nullptr ? k32::ModuleImage(module, &image) == ERROR_SUCCESS
                                 : k32::ImageContaining(resource, &image) ||
                                       k32::ModuleImage(nullptr, &image) == ERROR_SUCCESS;
  if (resource == nullptr || !known || !k32::ResourceAt(image, resource, out)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  return true;
}

}  // namespace

HRSRC WINAPI FindResourceA(HMODULE hModule, LPCSTR lpName, LPCSTR lpType) {
  return Find(hModule, lpType, lpName, 0);
}

HRSRC WINAPI FindResourceExA(HMODULE hModule, LPCSTR lpType, LPCSTR lpName, WORD wLanguage) {
  return Find(hModule, lpType, lpName, wLanguage);
}

HGLOBAL WINAPI LoadResource(HMODULE hModule, HRSRC hResInfo) {
  k32::Resource found;
  if (!Decode(hModule, hResInfo, &found)) return nullptr;
  return const_cast<BYTE *>(found.data);
}

LPVOID WINAPI LockResource(HGLOBAL hResData) { return hResData; }

DWORD WINAPI SizeofResource(HMODULE hModule, HRSRC hResInfo) {
  k32::Resource found;
  if (!Decode(hModule, hResInfo, &found)) return 0;
  return found.size;
}
