#pragma once
// A price in the smallest currency unit, carried exactly as the caller gave
// it. No arithmetic, rounding or formatting.

class BigDecimal {
public:
    BigDecimal();
    BigDecimal(int value);
    BigDecimal(const BigDecimal& other);
    BigDecimal& operator=(const BigDecimal& other);
    virtual ~BigDecimal();

    int value() const;

private:
    int m_value;
};
