// Small tables in the dump form holding the values that SQL targets find
// awkward, for the export tests: every one of them must load and give back
// what `export --csv` prints (or NULL where the mapping says so).
#pragma once

namespace pdxtool_test {

// Keyed on ID, blank in record 1. BCD digits a-f (a nibble above 9 as real
// tables hold them) and a negative zero; dates and timestamps before year 1
// (0000 is 1 BC, and a leap year) and at both ends of PostgreSQL's calendar
// and one day past them; times at and past 24:00 and below 0; a memo with
// a NUL byte; alpha bytes code page 1252 does not decode, whose escaped form
// (4 characters a byte) is longer than the field.
inline constexpr const char kAwkwardDump[] =
    "#dump\t1\n#table\tversion=70\tkeyed=1\tcodepage=1252\n"
    "#field\t1\tID\tA\t8\n#field\t2\tAmount\t#\t17\t2\n#field\t3\tDay\tD\t4\n"
    "#field\t4\tAt\tT\t4\n#field\t5\tStamp\t@\t8\n#field\t6\tNote\tM\t12\n"
    "#field\t7\tCode\tA\t4\n#data\n"
    "\\N\t1a.5c\t-001-12-31\t24:00:00.000\t-001-12-31T01:00:00.250\ta\\x00b\t\\x81\\x81\\x81\\x81\n"
    "a\t-0.00\t0000-02-29\t25:00:00.000\t0000-12-31T23:59:59.999\tplain\tok\n"
    "b\t-12.34\t-4713-11-24\t-00:00:01.000\t-4713-11-24T00:00:00.000\t\\N\t\\x81\\x81\n"
    "c\t-ff.ff\t-4713-11-23\t00:00:00.000\t-4713-11-23T23:59:59.999\tline\\r\\nbreak\tcaf\\xe9\n"
    "d\t99999999999999999999999999999.99\t5874897-12-31\t23:59:59.999\t"
    "294276-12-31T12:00:00.000\t\\N\t\\N\n"
    "e\t0.00\t5874898-01-01\t\\N\t294277-01-01T00:00:00.000\t\\N\t\\N\n"
    "f\t-0.01\t0001-01-01\t00:00:00.001\t0001-01-01T00:00:00.000\t\\N\t\\N\n"
    "#end\t7\n";

// Keyed on (Grp, Amount); no key field is blank, but record 3's Amount has a
// digit PostgreSQL's NUMERIC cannot hold, so it goes out as NULL there.
inline constexpr const char kUnfitKeyDump[] =
    "#dump\t1\n#table\tversion=70\tkeyed=1\tkeys=2\n"
    "#field\t1\tGrp\tS\t2\n#field\t2\tAmount\t#\t17\t0\n#field\t3\tName\tA\t10\n#data\n"
    "1\t1\tone\n1\t2\ttwo\n2\t1e\tthree\n3\t5\tfour\n#end\t4\n";

}  // namespace pdxtool_test
