// The kinds of failure that the workflows expect and report to the user, and what the user
// reads of each.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace ruruziv {

// What a workflow expects to fail with and tells the user: the base of every kind below, so
// that a caller catches them together and messageForUser() words each one.
class ReportedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A file cannot be opened, read or written.
class FileError : public ReportedError {
 public:
  using ReportedError::ReportedError;
};

// A file was saved, and a step after it had its name failed: "saved PATH, but flushing its
// folder failed: REASON". The save is done; the message says what may be missing. A FileError,
// so that a caller that knows only those still tells the user the whole message.
class SavedWithWarning : public FileError {
 public:
  using FileError::FileError;
};

// "cannot DOING PATH: REASON", REASON the system's text for `error`: "cannot write a.stl: No
// space left on device".
std::string failureText(std::string_view doing, const std::string& path, int error);

// Model text that a reader cannot accept, including numbers that cannot be read, and
// shapes that cannot be written.
class FormatError : public ReportedError {
 public:
  using ReportedError::ReportedError;
};

// A model that would not fit into the memory left, or past what the model can index. The
// message says which limit; the workflow reports it with the path.
class ModelTooLarge : public ReportedError {
 public:
  using ReportedError::ReportedError;
};

// A reading that went on past the time it was given (Deadline in MemoryBudget.h).
class ReadingTooLong : public ReportedError {
 public:
  using ReportedError::ReportedError;
};

// What the user reads of an error: the viewer's message box, the companion's standard error.
struct MessageForUser {
  std::string text;
  bool forLackOfMemory = false;  // the work ran out of memory: alone, it may have room
};

// What the user reads of the error being handled, called in a handler (a catch) of the work it
// ended: `doing` names that work ("open") and `path` the file as the message names it. For a
// lack of memory (ModelTooLarge, std::bad_alloc) "not enough memory to DOING: PATH", for a
// reading past its time (ReadingTooLong) "took too long to DOING: PATH", for any other
// ReportedError its own message. Any other error goes on from here as it came.
MessageForUser messageForUser(std::string_view doing, const std::string& path);

// The text as valid UTF-8, for the toolkit and its accessibility clients, which take nothing
// else: each byte that is not part of a valid sequence, and NUL, becomes "\xNN".
std::string validUtf8(std::string_view text);

// A field of the file as a message quotes it: as validUtf8 gives it, with the bytes of every
// control character (below space, DEL, U+0080 to U+009F) as "\xNN" too, so that a NUL shows
// rather than end the message and no control reaches a message box or a terminal raw. Past 60
// bytes of that it is cut, before a character or an escape, and "…" follows, so that a huge
// field cannot make a huge message box.
std::string fieldInMessage(std::string_view field);

}  // namespace ruruziv
