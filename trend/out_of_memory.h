#pragma once

// From now on, running out of memory anywhere ends the program with one line on standard error and status 1,
// like any other failure to read a log, instead of an abort and a core dump. Other unhandled exceptions abort as
// before.
void end_plainly_when_out_of_memory();
