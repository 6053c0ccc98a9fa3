DATA LIST LIST /ResponseTime (F8.3) Response_Rate (F6.2) dose (F4.0) visit (DATE11) name (A12) score (F5.1).
BEGIN DATA
1.250 0.5 10 01-JAN-2020 alpha 3.5
2.500 . 99 15-MAR-2021 beta -2.0
3.125 0.75 20 31-DEC-1999 "gamma delta" 7.25
4.000 1 30 . "" 100
END DATA.
VARIABLE LABELS ResponseTime 'Time to respond (s)'.
VALUE LABELS dose 10 'low' 20 'mid' 30 'high'.
MISSING VALUES dose (99) /score (LO THRU -1).
SAVE OUTFILE='pspp.sav'.
SAVE OUTFILE='pspp.zsav' /ZCOMPRESSED.
EXPORT OUTFILE='pspp.por'.
