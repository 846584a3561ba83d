#pragma once
// The award rules' parameters arrive as one URL query text in the request's `custom` field
// ("room_type=2&give=3000"). Clients build it by hand, so anything may come: the parser never
// fails on its input, it returns what parsed together with the first problem.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/errs.h"

namespace share::award {

class Values {
 public:
  // The first value of the name, "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const { return values_.find(name) != values_.end(); }
  void Add(std::string name, std::string value) { values_[std::move(name)].push_back(std::move(value)); }
  const std::map<std::string, std::vector<std::string>, std::less<>>& All() const { return values_; }

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> values_;
};

struct ParsedQuery {
  Values values;
  errs::Error err;  // the first bad pair; pairs that parsed are in values all the same
};

// Pairs are separated by "&" and split at their first "="; names and values are percent-decoded
// with "+" as a blank. A pair with a semicolon or a bad percent escape ("%", "%4", "%zz") is an
// error and is left out; empty pairs are skipped.
ParsedQuery ParseQuery(std::string_view query);

// Percent-decoding of one query component.
errs::Result<std::string> QueryUnescape(std::string_view s);

}  // namespace share::award
