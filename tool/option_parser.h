// Command-line option parser, run in two passes over the same arguments: option::Stats counts
// the accepted occurrences (silently) so that the caller can size its storage, then
// option::Parser stores them (printing the value checks' messages).
//
// Rules: options come first; parsing stops at the first argument that does not begin with '-',
// at a lone "-", or after "--". "--name=value" and "--name value" are long options (exact
// names, no abbreviations); "-abc" is a group of short options, where an option that takes a
// value takes the rest of the group, else the next argument. Unknown options are skipped
// silently (an unknown long option never takes the next argument). Every option of the table
// takes a value, checked by its descriptor; an illegal value fails the parse at once.
#pragma once

#include <span>
#include <vector>

namespace option {

enum class ArgStatus { ok, illegal };

class Option;

// Checks an occurrence's value; prints its complaint only when `print_errors`.
using CheckArg = ArgStatus (*)(const Option& occurrence, bool print_errors);

struct Descriptor {
  unsigned index;         // slot of the option's first occurrence in the parse result
  const char* shortopt;   // the option's letters ("" for none)
  const char* longopt;    // its long name without "--" ("" for none)
  CheckArg check_arg;
};

// One occurrence of an option on the command line.
class Option {
 public:
  const Descriptor* desc = nullptr;  // null for an option that was not given
  const char* name = nullptr;        // the whole word of a long option, from the letter of a short one
  int namelen = 0;
  const char* arg = nullptr;         // the value; null when there is none

  explicit operator bool() const { return desc != nullptr; }
  // The next occurrence of the same option, or null.
  const Option* next() const { return next_; }

 private:
  friend class Parser;
  Option* next_ = nullptr;
};

class Parser {
 public:
  // What a pass does with what it finds.
  class Action {
   public:
    virtual ~Action() = default;
    // Takes one accepted occurrence; false fails the parse.
    virtual bool perform(Option& occurrence) = 0;
    // Takes the non-option arguments at the end (count, and the first of them); false fails.
    virtual bool finished(int numargs, const char* const* args) = 0;
  };
  class StoreOptionAction;

  // Stores the occurrences of `args` into `options` (first occurrence per index, later ones
  // chained behind it) and `buffer` (all, in order), both sized by option::Stats.
  Parser(std::span<const Descriptor> usage, int numargs, const char* const* args, std::span<Option> options,
         std::span<Option> buffer);

  // True when the parse failed.
  bool error() const { return error_; }
  // Number of accepted occurrences stored in the buffer.
  int optionsCount() const { return op_count_; }
  // The non-option arguments: their count and the first of them (null when there are none).
  int nonOptionsCount() const { return nonop_count_; }
  const char* const* nonOptions() const { return nonop_args_; }

  // One scan of `args` that hands every accepted occurrence to `action`; false on failure.
  static bool workhorse(std::span<const Descriptor> usage, int numargs, const char* const* args, Action& action,
                        bool print_errors);

 private:
  int op_count_ = 0;
  int nonop_count_ = 0;
  const char* const* nonop_args_ = nullptr;
  bool error_ = false;
};

class Parser::StoreOptionAction : public Parser::Action {
 public:
  StoreOptionAction(Parser& parser, std::span<Option> options, std::span<Option> buffer);
  bool perform(Option& occurrence) override;
  bool finished(int numargs, const char* const* args) override;

 private:
  Parser& parser_;
  std::span<Option> options_;
  std::span<Option> buffer_;
};

// The first pass: how much room the second needs.
class Stats {
 public:
  unsigned buffer_max = 1;   // accepted occurrences + 1
  unsigned options_max = 1;  // highest option index + 2

  // Counts without printing anything.
  Stats(std::span<const Descriptor> usage, int numargs, const char* const* args);

  class CountOptionsAction : public Parser::Action {
   public:
    explicit CountOptionsAction(unsigned& buffer_max) : buffer_max_(buffer_max) {}
    bool perform(Option&) override {
      ++buffer_max_;
      return true;
    }
    bool finished(int, const char* const*) override { return true; }

   private:
    unsigned& buffer_max_;
  };
};

}  // namespace option
