// The kinds of failure that the workflows expect and report to the user.
#pragma once

#include <stdexcept>
#include <string>

namespace ruruziv {

// A file cannot be opened, read or written.
class FileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Model text that a reader cannot accept, including numbers that cannot be read, and
// shapes that cannot be written.
class FormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A model that would not fit into the memory left, or past what the model can index. The
// message says which limit; the workflow reports it with the path.
class ModelTooLarge : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace ruruziv
