#!/bin/sh
# Run by ctest after the tests (CTEST_CUSTOM_POST_TEST): one line for each
# test that was skipped and why, the last lines of the run's output.
#   skipped_tests.sh JUNIT_FILE
# JUNIT_FILE is ctest's JUnit report of this run, which the test presets ask
# for; a run without it (no --output-junit) prints nothing, since ctest's
# pre-test command removes the report of an earlier run. The reason is what
# the test said: a shell test's line "... skipped: REASON" before it exits
# 77, or the message GoogleTest prints after "Skipped"; otherwise its last
# line. Tests that ctest could not run at all (no executable, a fixture that
# failed) are failures, which ctest lists, not skips.
report=$1
[ -e "$report" ] || exit 0
awk '
function text(s) {
  gsub(/&lt;/, "<", s); gsub(/&gt;/, ">", s); gsub(/&quot;/, "\"", s)
  gsub(/&apos;/, "\047", s); gsub(/&amp;/, "\\&", s)
  return s
}
function line(s) {
  if (s == "") return
  if (after_skipped) { gtest = s; after_skipped = 0 }
  if (s ~ /: Skipped$/) after_skipped = 1
  if (s ~ /skipped: /) { said = s; sub(/^.*skipped: /, "", said) }
  last = s
}
/<testcase / {
  name = $0; sub(/^.*<testcase name="/, "", name); sub(/".*$/, "", name)
  skipped = 0; output = 0; said = ""; gtest = ""; last = ""; after_skipped = 0
}
/<skipped message="(SKIP_|Disabled)/ { skipped = 1 }
/<system-out>/ { output = 1; sub(/^.*<system-out>/, "") }
output {
  s = $0; end = sub(/<\/system-out>.*$/, "", s)
  line(text(s))
  if (end) output = 0
  next
}
/<\/testcase>/ && skipped {
  why = said != "" ? said : gtest != "" ? gtest : last != "" ? last : "it said nothing"
  print "skipped: " text(name) ": " why
}
' "$report"
