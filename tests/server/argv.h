// Test argument lists for the command-line entry.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

// An argument list laid out as the kernel lays out a process's: the strings one after
// the other in one area (or, with `scattered`, each in storage of its own).
class Argv {
 public:
  Argv(std::initializer_list<std::string> args) : Argv(std::vector<std::string>(args)) {}
  explicit Argv(const std::vector<std::string>& args, bool scattered = false) {
    if (scattered) {
      for (const std::string& a : args) pieces_.emplace_back(a.c_str(), a.c_str() + a.size() + 1);
      for (auto& p : pieces_) pointers_.push_back(p.data());
      return;
    }
    for (const std::string& a : args) area_.insert(area_.end(), a.c_str(), a.c_str() + a.size() + 1);
    for (size_t at = 0, i = 0; i < args.size(); at += args[i].size() + 1, ++i)
      pointers_.push_back(area_.data() + at);
  }
  int argc() const { return static_cast<int>(pointers_.size()); }
  char** argv() { return pointers_.data(); }
  // The area as /proc/<pid>/cmdline shows it (without its final NUL): up to the first NUL
  // when the last byte is not NUL, else whole.
  std::string shown() const {
    if (area_.empty()) return "";
    if (area_.back() != '\0') return std::string(area_.data());
    return std::string(area_.data(), area_.size() - 1);
  }
  bool contains(const std::string& text) const {
    if (std::search(area_.begin(), area_.end(), text.begin(), text.end()) != area_.end()) return true;
    for (const auto& p : pieces_)
      if (std::search(p.begin(), p.end(), text.begin(), text.end()) != p.end()) return true;
    return false;
  }

 private:
  std::vector<char> area_;
  std::vector<std::vector<char>> pieces_;
  std::vector<char*> pointers_;
};
