// The counterpart of undescribed_record.cpp: the same record with every
// member listed compiles, so the other file fails for its missing member.
#include "core/described.hpp"

struct Described {
  std::string name;
  std::string note;
};
BOOST_DESCRIBE_STRUCT(Described, (), (name, note))

int main() {
  Described r;
  return static_cast<int>(corvantis::described::to_json(r).size()) - 2;
}
