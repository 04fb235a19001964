# Prints a workbook as the tests compare it: "== sheet" and each row, cells joined by '|',
# as xlrd reads them. Used with Debian's /usr/bin/python3 (package python3-xlrd).
import sys

import xlrd

book = xlrd.open_workbook(sys.argv[1])
out = []
for sheet in book.sheets():
    out.append("== " + sheet.name)
    for row in range(sheet.nrows):
        values = sheet.row_values(row)
        while values and values[-1] == "":
            values.pop()
        out.append("|".join(str(value) for value in values))
sys.stdout.buffer.write(("\n".join(out) + "\n").encode("utf-8"))
