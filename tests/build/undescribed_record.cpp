// Must not compile: `note` is a member of the record but missing from its
// description, so the reader and the writer would silently skip it.
#include "core/described.hpp"

struct Undescribed {
  std::string name;
  std::string note;
};
BOOST_DESCRIBE_STRUCT(Undescribed, (), (name))

int main() {
  Undescribed r;
  return static_cast<int>(corvantis::described::to_json(r).size());
}
