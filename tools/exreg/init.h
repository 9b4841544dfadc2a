// exreg init --shared (see init.cpp).
#pragma once

namespace exreg {

// Makes the current system root a shared one owned by the caller; the exit status.
int InitShared();

}  // namespace exreg
