/*
 * Answers the printer calls with 0 and touches no port, so a caller can use this object like a
 * real printer; since Open fails as well, IsOpen and IsReady stay 0.
 */
#include "printer/NonePrinter.h"

NonePrinter::NonePrinter() {}
NonePrinter::~NonePrinter() {}
int NonePrinter::PrintText(const char*, int) { return 0; }
int NonePrinter::PrintBitmap(const char*) { return 0; }
int NonePrinter::PrintJsonFmt(const char*) { return 0; }
int NonePrinter::PrintCommand(const char*, int) { return 0; }
int NonePrinter::OpenCashDrawer() { return 0; }
int NonePrinter::CutPaper() { return 0; }
int NonePrinter::JumpToNextPage() { return 0; }
int NonePrinter::Open(const char*) { return 0; }
void NonePrinter::Close() {}
int NonePrinter::IsOpen() { return 0; }
int NonePrinter::IsReady() { return 0; }
int NonePrinter::GetLastErrorCode() { return 0; }
