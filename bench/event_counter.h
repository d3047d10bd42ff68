// The page benchmarks' listener, the same in the application's page and in the bare one: counts the
// run events, checks their revisions and reports with `zelkBenchReport` (which each side defines)
// when the counts that the benchmark arms are reached. Put in once per page.
#pragma once

namespace bench_page {

constexpr const char* EVENT_COUNTER_SCRIPT = R"js(
(function () {
  if (window.zelkBenchCount) return;
  window.zelkBenchCount = {events: 0, last: 0, inOrder: true, expected: -1, total: -1, name: ""};
  window.addEventListener("zelk:local-agent-event", function (event) {
    var c = window.zelkBenchCount;
    c.events += 1;
    var revision = event.detail && event.detail.revision;
    if (typeof revision === "number") {
      if (revision !== c.last + 1) c.inOrder = false;
      c.last = revision;
    }
    if (c.events === c.expected) zelkBenchReport(c.name, {events: c.events, inOrder: c.inOrder});
    if (c.events === c.total) zelkBenchReport(c.name + "-all", {events: c.events, inOrder: c.inOrder});
  });
})();
)js";

}  // namespace bench_page
