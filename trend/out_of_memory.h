#pragma once

// From now on, running out of memory anywhere ends the program with one line on standard error and status 1,
// like any other failure to read a log, instead of an abort and a core dump. Other unhandled exceptions abort as
// before.
void end_plainly_when_out_of_memory();

// Room kept back while a log is read: the fonts a drawing loads come from C libraries that do not survive an
// allocation that fails, so a log that takes nearly all the memory there is must fail while it is read, with
// the line above, and leave this much for drawing. Released by the first call after the reading.
void hold_room_for_drawing();
void release_room_for_drawing();
