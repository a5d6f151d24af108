// The report: one block per finished mail transaction, into the output
// buffer (base/output.h).
#ifndef VESTREL_REPORT_H
#define VESTREL_REPORT_H

// Prints the report block of the record at `index` and changes nothing:
// the date and time, "  Result " and the result, "  From " and the sender,
// and "  To " and the address of each recipient in the order named, each
// line ended by a line feed. On a terminal, control bytes of these texts
// show as '?' (base/output.h).
void print_report(int index);

#endif
