// Maps for watches whose inputs wait for their partners: each joins its
// inputs, in card order, with a '+' between them, so an output shows which
// halves ran together.
#pragma once

namespace qrx::test {

// Two inputs, in/a.dat and in/b.dat, joined into out/ab.txt.
inline constexpr char kJoinMap[] =
    "QRXMAP 1\n"
    "input\n  name A\n  type file\n  resource in/a.dat\nend\n"
    "input\n  name B\n  type file\n  resource in/b.dat\nend\n"
    "output\n  name Out\n  type file\n  resource out/ab.txt\n  rule concat(in(1), \"+\", in(2))\nend\n";

// The same with a third input, in/c.dat, joined into out/abc.txt.
inline constexpr char kJoin3Map[] =
    "QRXMAP 1\n"
    "input\n  name A\n  type file\n  resource in/a.dat\nend\n"
    "input\n  name B\n  type file\n  resource in/b.dat\nend\n"
    "input\n  name C\n  type file\n  resource in/c.dat\nend\n"
    "output\n  name Out\n  type file\n  resource out/abc.txt\n  rule concat(in(1), \"+\", in(2), \"+\", in(3))\nend\n";

}  // namespace qrx::test
