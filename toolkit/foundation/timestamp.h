// The time stamp of log lines and of the Incoming Studies grid.
#pragma once

#include <string>

// The local date and time as "MM/DD/YYYY HH:MM:SS AM/PM" (12-hour clock, 12 for noon and
// midnight), e.g. "07/04/2002 03:05:09 PM".
std::string defaultTimeStamp();
