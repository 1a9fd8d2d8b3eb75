#!/usr/bin/env python3
"""The board's checks without a board: how the board's log is held against
the oracle's (every byte but the moments on each guard's clock)."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import boardlib as b  # noqa: E402

# A session's log as the board's guard writes it: a silence, its end.
LOG = (b"Temperature: 21.500\xc2\xb0C\nCO2 Concentration: 610.00 ppm\n\n"
       b'pigeon -r "cook@example.org" -s "\xe5\x8e\xa8\xe6\x88\xbf\xe7\x9b\x91\xe6\xb5\x8b'
       b'\xe4\xb8\xad\xe6\x96\xad!!!" -t "No report from the sensor node for %(seconds)d s; the '
       b'last one came at %(at)s."\n'
       b'pigeon -r "cook@example.org" -s "\xe5\x8e\xa8\xe6\x88\xbf\xe7\x9b\x91\xe6\xb5\x8b'
       b'\xe6\x81\xa2\xe5\xa4\x8d" -t "Reports from the sensor node resumed after %(back)d s '
       b'without one."\nCO Concentration: 3.00 ppm\n')


def log(seconds=15, at=b"2027-01-04 15:53:30", back=21):
    return LOG % {b"seconds": seconds, b"at": at, b"back": back}


class ClockFree(unittest.TestCase):
    def same(self, a, c):
        return b.first_difference(b.clock_free(a), b.clock_free(c)) is None

    def test_the_moments_on_two_clocks_are_no_difference(self):
        for other in (log(at=b"2027-01-04 15:53:31"), log(at=b"2027-01-05 00:00:00"),
                      log(seconds=16), log(back=20), log(at=b"2026-12-31 23:59:59", seconds=14)):
            self.assertTrue(self.same(log(), other), other)

    def test_every_other_byte_still_counts(self):
        base = log()
        others = [
            base.replace(b"21.500", b"21.600"),           # a reading
            base.replace(b"CO Concentration: 3.00 ppm\n", b""),  # a line lost
            base.replace(b"610.00 ppm\n\n", b"610.00 ppm\n"),     # the empty line after CO2
            base.replace(b"cook@", b"cock@"),             # the address
            base.replace(b"the last one came", b"the last came"),  # the text around a moment
            base + b"Temperature: 7.000\xc2\xb0C\n",      # a reading more
        ]
        for other in others:
            self.assertFalse(self.same(base, other), other)

    def test_the_first_difference_is_where_the_bytes_part(self):
        self.assertIsNone(b.first_difference(b"abc", b"abc"))
        self.assertEqual(b.first_difference(b"abc", b"abd"), 2)
        self.assertEqual(b.first_difference(b"abc", b"abcd"), 3)

    def test_numbers_are_no_moments(self):
        # Readings and counts keep their digits: only dates, times of day
        # and seconds become placeholders.
        line = b"CO2 Concentration: 1500.00 ppm\n\xe8\xb6\x85\xe8\xbf\x872\xe6\xac\xa1!\n"
        self.assertEqual(b.clock_free(line), line)
        self.assertEqual(b.clock_free(b"at 2027-01-04 15:53:30."), b"at YYYY-MM-DD HH:MM:SS.")
        self.assertEqual(b.clock_free(b"until 18:42"), b"until HH:MM:SS")


if __name__ == "__main__":
    unittest.main()
