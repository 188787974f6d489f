// setperm.exe's standard output. Everything it prints there goes through
// these calls: into one 64 KiB block, each "\n" spelled "\r\n" as the C
// runtime's text mode spells it, and handed to WriteFile a block at a time.
// (Under Wine the runtime's text mode makes two console queries for every
// line written to a device such as NUL, about 90 us a line: more than the
// walk's own work for an object.)
#pragma once

#include <string>

// Appends text; writes the block out when it is full.
void writeOut(const std::string &text);
// printf's format and arguments, appended as writeOut appends.
void printOut(const char *format, ...)
    __attribute__((format(gnu_printf, 1, 2)));
// Writes out what the block holds. Also run at exit.
void flushOut();
