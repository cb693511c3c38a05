// The games' product and patcher classes in the product factory's table.
#pragma once

// Fills the makers of every game row (the installed-only ones too). Idempotent; called before the first
// installer run by whoever links the patch mode in.
void RegisterGameProducts();
