// The POSIX unit tests' own message box, linked in place of the POSIX
// layer's line on standard error: it counts the boxes shown, records the
// floating-point control state the box's code runs with, and then leaves
// the unit disturbed, as careless code in a real box might.
#pragma once

#include <stdint.h>
#include <string>

struct BoxRecord {
    int shown = 0;
    std::string lastText;
    uint16_t x87Control = 0; // as the box's code found them
    uint32_t mxcsr = 0;
};

extern BoxRecord BoxesShown;

// What the box leaves in the unit.
const uint16_t X87ControlLeftByBox = 0x0C7F; // all masked, rounding toward zero
const uint32_t MxcsrLeftByBox = 0x7F80;      // all masked, rounding toward zero
