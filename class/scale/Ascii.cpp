/*
 * Supplies the empty constructor and destructor that the class declares.
 */
#include "class/scale/Ascii.h"

Ascii::Ascii() {}
Ascii::~Ascii() {}
