/*
 * Gathers text in one shared block and passes it to WriteFile when room runs out, on request or at
 * exit. printOut formats and hands over to writeOut, which fills the block through append.
 */
#include "standard_output.h"

#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

char block[1 << 16];
size_t used = 0;
bool flushAtExit = false;

void append(char c) {
  // Flushing first keeps the index in range: flushOut empties the block even when writing fails.
  if (used == sizeof(block)) flushOut();
  block[used++] = c;
}

}  // namespace

void flushOut() {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  size_t done = 0;
  // A closed or failing standard output loses the text, as the runtime's
  // would.
  while (done < used && out != nullptr && out != INVALID_HANDLE_VALUE) {
    DWORD written = 0;
    // WriteFile may accept only part, so the next pass resumes at done; stopping on zero bytes
    // prevents an endless loop.
    if (!WriteFile(out, block + done, static_cast<DWORD>(used - done), &written,
                   nullptr) ||
        written == 0)
      break;
    done += written;
  }
  used = 0;
}

void writeOut(const std::string &text) {
  if (!flushAtExit) {
    flushAtExit = true;
    std::atexit(flushOut);
  }
  for (char c : text) {
    if (c == '\n') append('\r');
    append(c);
  }
}

void printOut(const char *format, ...) {
  char small[512];
  va_list arguments;
  va_start(arguments, format);
  int length = std::vsnprintf(small, sizeof(small), format, arguments);
  va_end(arguments);
  if (length < 0) return;
  // The length excludes the terminator: 511 fits, 512 takes the second pass.
  if (static_cast<size_t>(length) < sizeof(small)) {
    writeOut(std::string(small, static_cast<size_t>(length)));
    return;
  }
  std::string large(static_cast<size_t>(length) + 1, '\0');
  // The first vsnprintf used up the arguments, so they must be restarted.
  va_start(arguments, format);
  std::vsnprintf(&large[0], large.size(), format, arguments);
  va_end(arguments);
  large.resize(static_cast<size_t>(length));
  writeOut(large);
}
