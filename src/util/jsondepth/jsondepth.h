// JSON text from outside the process, read with a bound on how deeply its arrays and
// objects nest.
//
// nlohmann's parser itself keeps its nesting on the heap, but much of what follows a parse
// does not: a copy, a comparison, dump() and our own writers walk a value by recursion, and
// the ordered map copies its members when it grows. A body of a few kilobytes of "[[[[" or
// {"a":{"a": ... is enough to overflow a small thread stack in any of them. So text that
// comes from a peer (an HTTP body, a cloud answer, a serial line) is read here: a text
// nested deeper than the bound is refused like a malformed one (a discarded value), and
// every value it gives back is at most that deep, so later walks need no check of their
// own.
//
//   bool too_deep = false;
//   auto j = jsondepth::Parse<nlohmann::ordered_json>(body, jsondepth::kMaxDepth, &too_deep);
//   if (j.is_discarded()) return too_deep ? "nested too deeply" : "malformed";
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

namespace hubwarden::jsondepth {

// Levels of arrays and objects a peer's text may hold (the outermost counts as 1). Our own
// forms nest a handful of levels (a macro's trigger's place's coordinates: five).
inline constexpr std::size_t kMaxDepth = 64;

// The value of `text` (nlohmann's rules, no exceptions, no comments), or a discarded value
// when the text is malformed or nests deeper than `max_depth`; *too_deep (when given) says
// which. Parsing stays linear in the text: a subtree past the bound is not built.
template <typename BasicJson>
BasicJson Parse(std::string_view text, std::size_t max_depth = kMaxDepth,
                bool* too_deep = nullptr) {
  bool deep = false;
  // The callback's depth is the number of open arrays and objects around the event.
  using Event = typename BasicJson::parse_event_t;
  typename BasicJson::parser_callback_t bound = [&deep, max_depth](int depth, Event event,
                                                                   BasicJson&) {
    if ((event == Event::object_start || event == Event::array_start) &&
        static_cast<std::size_t>(depth) >= max_depth) {
      deep = true;
    }
    return !deep;  // once too deep, nothing more is built
  };
  BasicJson j = BasicJson::parse(text, bound, false);
  if (too_deep) *too_deep = deep;
  if (deep) return BasicJson(nlohmann::json::value_t::discarded);
  return j;
}

}  // namespace hubwarden::jsondepth
