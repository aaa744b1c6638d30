// Trace replay: the simulator answers every command with the answer that a trace of the
// library's KEL channel recorded for it, in the recorded order, and notes the first command
// that departs from the recording.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kelsim {

class Replay {
public:
  struct Exchange {
    std::string command;  // as sent; a single-character command is that one character
    std::string answer;   // lines, each ending with a line feed; empty: no answer
    size_t traceLine = 0;
  };

  // Reads the KEL channel of a trace file; false with a message when it holds no command.
  bool Load(const std::string& path, std::string& error);

  // The recorded answer of the next command when `command` is that command. Otherwise the
  // replay has departed: it answers nothing from then on and keeps the first departure.
  bool Next(const std::string& command, std::string& answer);

  // "<served> <total>" and, after a departure, where and how it departed.
  std::vector<std::string> Status() const;
  bool Departed() const { return departed_; }
  size_t Served() const { return next_; }
  size_t Recorded() const { return exchanges_.size(); }
  // From the first recorded command again (RESET).
  void Rewind() {
    next_ = 0;
    departed_ = false;
    departure_.clear();
  }
  const std::string& Departure() const { return departure_; }

private:
  std::vector<Exchange> exchanges_;
  size_t next_ = 0;
  bool departed_ = false;
  std::string departure_;
};

}  // namespace kelsim
