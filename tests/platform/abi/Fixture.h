// A public header of a fixture library in a few versions, for the ABI check's own test.
#pragma once

#include <memory>

namespace Fixture {

class __attribute__((visibility("default"))) Record {
 public:
  int Value() const { return m_value; }

 private:
  int m_value = 0;
#ifdef FIXTURE_GROWN
  long m_added = 0;
#endif
};

class __attribute__((visibility("default"))) Store {
 public:
  // The record is reached through a standard-library type only.
  static std::shared_ptr<Record> Get();
#ifndef FIXTURE_REMOVED
  static void Reset();
#endif
#ifdef FIXTURE_ADDED
  static int Count();
#endif
};

}  // namespace Fixture
