// The Win32 subset of the hosted target: everything the library, its tools
// and its tests call, with the names, types and values of Windows.
#pragma once

#include "oleauto.h"
#include "winbase.h"
#include "windef.h"
#include "winerror.h"
#include "winnt.h"
#include "winreg.h"
