// Shortens a failing sequence by greedy steps: drop one item while the sequence still fails,
// then make one item simpler while it still fails, and again until no step keeps it failing.
// The seeded run of the model test uses it where no property-testing library is built; what it
// gives is a local minimum (no single item can go or get simpler), not the shortest sequence.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace identity_model {

// `fails(sequence)` runs a sequence and tells whether it still fails; `simpler(item)` gives a
// simpler item, or nothing when the item is as simple as it gets. `sequence` must fail.
template <typename Item, typename Fails, typename Simpler>
std::vector<Item> Shorten(std::vector<Item> sequence, Fails&& fails, Simpler&& simpler) {
  for (bool changed = true; changed;) {
    changed = false;
    // From the end: the items after the one that matters go first, and each try is short.
    for (std::size_t i = sequence.size(); i-- > 0;) {
      std::vector<Item> shorter = sequence;
      shorter.erase(shorter.begin() + static_cast<std::ptrdiff_t>(i));
      if (fails(shorter)) {
        sequence = std::move(shorter);
        changed = true;
      }
    }
    for (std::size_t i = 0; i < sequence.size(); ++i) {
      while (const std::optional<Item> item = simpler(sequence[i])) {
        std::vector<Item> plainer = sequence;
        plainer[i] = *item;
        if (!fails(plainer)) break;
        sequence = std::move(plainer);
        changed = true;
      }
    }
  }
  return sequence;
}

}  // namespace identity_model
