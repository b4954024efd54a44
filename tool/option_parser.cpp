/*
 * Splits the command line into options and plain arguments by one left-to-right walk, the
 * workhorse, which looks each option up in the table, finds its value and hands the occurrence to
 * an action. Stats makes the walk with a counting action to learn how large the arrays must be,
 * and Parser makes it again with an action that stores into arrays of the caller. An action or an
 * argument check that returns false ends the walk and fails the parse.
 */
#include "tool/option_parser.h"

#include <cstring>

namespace option {
namespace {

// The name need not end at `length`: for "--app=x" it points at "app=x" with length 3. Comparing
// the lengths too keeps "app" from matching a longer option that begins with it.
const Descriptor* find_long(std::span<const Descriptor> usage, const char* name, size_t length) {
  for (const Descriptor& d : usage) {
    if (d.longopt != nullptr && std::strlen(d.longopt) == length && std::strncmp(d.longopt, name, length) == 0)
      return &d;
  }
  return nullptr;
}

// The letter must not be the terminator, which strchr would find in every string; the caller's
// loop stops before it.
const Descriptor* find_short(std::span<const Descriptor> usage, char letter) {
  for (const Descriptor& d : usage) {
    if (d.shortopt != nullptr && std::strchr(d.shortopt, letter) != nullptr) return &d;
  }
  return nullptr;
}

// Checks the occurrence and hands it on; false fails the parse.
bool accept(Option& occurrence, Parser::Action& action, bool print_errors) {
  if (occurrence.desc->check_arg != nullptr && occurrence.desc->check_arg(occurrence, print_errors) != ArgStatus::ok)
    return false;
  return action.perform(occurrence);
}

}  // namespace

bool Parser::workhorse(std::span<const Descriptor> usage, int numargs, const char* const* args, Action& action,
                       bool print_errors) {
  int i = 0;
  while (i < numargs) {
    const char* word = args[i];
    // A lone "-" is a plain argument. The first plain argument ends the options, and all words
    // after it are plain too.
    if (word == nullptr || word[0] != '-' || word[1] == '\0') break;
    if (word[1] == '-' && word[2] == '\0') {
      ++i;
      break;
    }
    const char* next_word = i + 1 < numargs ? args[i + 1] : nullptr;
    int consumed = 0;
    if (word[1] == '-') {
      const char* name = word + 2;
      const size_t length = std::strcspn(name, "=");
      // An unknown long option is passed over without an error, and only its own word is skipped.
      if (const Descriptor* d = find_long(usage, name, length)) {
        Option occurrence;
        occurrence.desc = d;
        occurrence.name = word;
        occurrence.namelen = static_cast<int>(length + 2);
        // "--app=/x" gives namelen 5 and the value "/x"; "--app /x" takes the next word, whatever
        // it begins with, and consumed makes the walk advance by two words.
        if (name[length] == '=') {
          occurrence.arg = name + length + 1;
        } else if (next_word != nullptr) {
          occurrence.arg = next_word;
          consumed = 1;
        }
        if (!accept(occurrence, action, print_errors)) return false;
      }
    } else {
      for (const char* letter = word + 1; *letter != '\0'; ++letter) {
        const Descriptor* d = find_short(usage, *letter);
        // An unknown letter is skipped and the next one tried; the first known letter takes the
        // rest of the word as its value, or the next word when nothing is left.
        if (d == nullptr) continue;
        Option occurrence;
        occurrence.desc = d;
        occurrence.name = letter;
        occurrence.namelen = 1;
        if (letter[1] != '\0') {
          occurrence.arg = letter + 1;
        } else if (next_word != nullptr) {
          occurrence.arg = next_word;
          consumed = 1;
        }
        if (!accept(occurrence, action, print_errors)) return false;
        break;  // every option of the table takes a value, which ends the group
      }
    }
    i += 1 + consumed;
  }
  return action.finished(numargs - i, args + i);
}

Parser::Parser(std::span<const Descriptor> usage, int numargs, const char* const* args, std::span<Option> options,
               std::span<Option> buffer) {
  StoreOptionAction store(*this, options, buffer);
  error_ = !workhorse(usage, numargs, args, store, true);
}

Parser::StoreOptionAction::StoreOptionAction(Parser& parser, std::span<Option> options, std::span<Option> buffer)
    : parser_(parser), options_(options), buffer_(buffer) {
  // Cleared entries are how perform recognises an option's first occurrence.
  for (Option& o : options_) o = Option();
}

bool Parser::StoreOptionAction::perform(Option& occurrence) {
  const size_t index = occurrence.desc->index;
  if (static_cast<size_t>(parser_.op_count_) >= buffer_.size() || index >= options_.size()) return false;
  Option& stored = buffer_[static_cast<size_t>(parser_.op_count_++)];
  stored = occurrence;
  Option& first = options_[index];
  if (!first) {
    first = stored;
  } else {
    // Chained behind the first: the copy in `options_`, then the buffer's own entries.
    Option* last = &first;
    while (last->next_ != nullptr) last = last->next_;
    // The link points into the buffer, which must therefore stay in place as long as the options
    // are read. If one option comes three times and alone, its entry in `options_` leads to buffer
    // entry 1, then 2; entry 0 is the unlinked twin of the first.
    last->next_ = &stored;
  }
  return true;
}

bool Parser::StoreOptionAction::finished(int numargs, const char* const* args) {
  if (numargs > 0) {
    parser_.nonop_count_ = numargs;
    parser_.nonop_args_ = args;
  }
  return true;
}

Stats::Stats(std::span<const Descriptor> usage, int numargs, const char* const* args) {
  for (const Descriptor& d : usage) {
    // A highest index of 3 gives 5: four entries for indexes 0 to 3 and one more.
    if (d.index + 2 > options_max) options_max = d.index + 2;
  }
  CountOptionsAction count(buffer_max);
  // Silent, because the Parser's walk over the same words prints the errors.
  Parser::workhorse(usage, numargs, args, count, false);
}

}  // namespace option
