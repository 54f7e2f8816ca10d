/*
 * Keeps a single int, set at construction or by assignment; a default-constructed object holds 0.
 */
#include "class/scale/BigDecimal.h"

BigDecimal::BigDecimal() : m_value(0) {}
BigDecimal::BigDecimal(int value) : m_value(value) {}
BigDecimal::BigDecimal(const BigDecimal& other) : m_value(other.m_value) {}
BigDecimal& BigDecimal::operator=(const BigDecimal& other)
{
    m_value = other.m_value;
    return *this;
}
BigDecimal::~BigDecimal() {}
int BigDecimal::value() const { return m_value; }
