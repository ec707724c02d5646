// Test hook of the attribute catalogue. Not for product code: neither shared library
// exports it.
#pragma once

// Loads the process's catalogue again from ATTRLIB, as its first load would, so that a
// test binary running many cases in one process gives each case the attributes it wrote.
// Call only while nothing looks names up. 0 when it was built, 1 otherwise.
int ATTR1_ReloadForTesting();
