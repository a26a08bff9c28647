// The console's writer, for both modules and every thread: a line goes out at once when its
// stream takes it without waiting, and is owed otherwise, so that no thread ever waits for a
// console. Each stream's lines go out in the order they are said: standard output carries only
// the progress lines, standard error the failure lines.
#ifndef CONSOLE_WRITER_H
#define CONSOLE_WRITER_H

// A byte is written to `fd` whenever lines are owed: the main thread's wait then writes them
// as their streams take them (writeOwedLines).
void setConsoleWakeFd(int fd);

void sayCreatingAudioRecorder();
void sayRecording();
// Once per block handled; before "Recording!" the line waits for it.
void sayCallbackLine();
void sayShuttingDown();
// One line on stderr, given without its newline; one longer than 238 characters is cut there.
void sayError(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Which streams have lines owed, to be waited on for room.
void linesOwed(bool* out, bool* err);
// Writes what each stream takes now.
void writeOwedLines();
// At the end: gives the owed lines their chance while their streams make progress, then drops
// the rest.
void finishConsole();

#endif
