/*
 * Collects errors under a reader/writer lock and turns them into one text or one error. Text and
 * Return work on the copy made by Errors, so sorting and formatting run without the lock and leave
 * the collected order as it was.
 */
#include "framework/warn/multi_error.h"

#include <algorithm>
#include <cstdio>

namespace tarnwell::warn {

void MultiError::Append(const tarnwell::Error& err) {
  WriterMutexLock lock(mtx_);
  AppendLocked(err);
}

bool MultiError::Empty() const {
  ReaderMutexLock lock(mtx_);
  return errors_.empty();
}

std::vector<tarnwell::Error> MultiError::Errors() const {
  ReaderMutexLock lock(mtx_);
  return errors_;
}

std::string MultiError::Text() const { return MultiErrorText(Errors()); }

tarnwell::Error MultiError::Return() const {
  std::vector<tarnwell::Error> snapshot = Errors();
  if (snapshot.empty()) return {};
  // An Error is immutable, so the text taken now is the snapshot.
  return tarnwell::Error(MultiErrorText(std::move(snapshot)));
}

std::string MultiErrorText(std::vector<Error> errors) {
  if (errors.empty()) return "";
  if (errors.size() == 1) return errors.front().Text();
  // std::string compares through char_traits<char>, which orders as unsigned bytes.
  std::stable_sort(errors.begin(), errors.end(),
                   [](const Error& a, const Error& b) { return a.Text() < b.Text(); });
  // Errors "b" and "a" give "2 Errors:", then " 1: a" and " 2: b", each on its own line.
  std::string out = std::to_string(errors.size()) + " Errors:";
  // Room for the newline, up to 20 digits of a 64-bit size_t, the colon, the space and the
  // terminating null.
  char num[32];
  for (size_t i = 0; i < errors.size(); ++i) {
    std::snprintf(num, sizeof num, "\n%2zu: ", i + 1);
    out += num;
    out += errors[i].Text();
  }
  return out;
}

std::shared_ptr<MultiError> NewMultiError() { return std::make_shared<MultiError>(); }

}  // namespace tarnwell::warn
