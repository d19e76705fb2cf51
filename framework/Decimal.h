#ifndef DECIMAL_H
#define DECIMAL_H

// A whole number as a setting or an argument holds it: an optional '-' and
// decimal digits, nothing before or after, within a range. Text that is no
// such number, or one outside the range, is refused.
// Thread: any (no state).
class CDecimal {
public:
    // 0 with *value set, or -1 (*value untouched).
    static int Parse(const char* text, long low, long high, long* value);
};

#endif
