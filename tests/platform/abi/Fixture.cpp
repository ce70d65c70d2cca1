/*
 * Builds the out-of-line store functions; two macros drop or add an exported one.
 */
#include "TandemUtils/Fixture.h"

namespace Fixture {

std::shared_ptr<Record> Store::Get() { return std::make_shared<Record>(); }
#ifndef FIXTURE_REMOVED
void Store::Reset() {}
#endif
#ifdef FIXTURE_ADDED
int Store::Count() { return 1; }
#endif

}  // namespace Fixture
