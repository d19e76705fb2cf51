#include "Locale.h"

namespace {

int CategoryMask(int category)
{
    switch (category) {
    case LC_CTYPE: return LC_CTYPE_MASK;
    case LC_NUMERIC: return LC_NUMERIC_MASK;
    case LC_TIME: return LC_TIME_MASK;
    case LC_COLLATE: return LC_COLLATE_MASK;
    case LC_MONETARY: return LC_MONETARY_MASK;
    case LC_MESSAGES: return LC_MESSAGES_MASK;
    default: return LC_ALL_MASK;
    }
}

} // namespace

Locale::Locale(const char* name, int category) : m_switched((locale_t)0), m_previous((locale_t)0)
{
    // The new locale starts as a copy of the thread's current one, so only
    // the named category changes.
    locale_t current = duplocale(uselocale((locale_t)0));
    if (!current) return;
    m_switched = newlocale(CategoryMask(category), name ? name : "C", current);
    if (!m_switched) {
        freelocale(current);
        return;
    }
    m_previous = uselocale(m_switched);
}

Locale::~Locale()
{
    if (!m_switched) return;
    uselocale(m_previous);
    freelocale(m_switched);
}
