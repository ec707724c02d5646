// Test hooks of the base services. Not for product code.
#pragma once

#include <cstdint>

// Narrows the values the alias and handle tables choose from to (random & mask) | base
// (mask 0 restores the full 32 bits and base 0), so that tests can show that released
// values are not reused soon and that an exhausted value space is reported.
void XSV_SetValueSpaceForTesting(uint32_t mask, uint32_t base);
