/*
 * Declares the C entry points through which a host drives the scale, the printers and the customer
 * display. Print jobs go to the printer last chosen by SelectPrinter1 or SelectPrinter2; in queue
 * mode RESULT_OK means queued, not printed.
 */
#pragma once
// The 33 exported functions (standard calling convention, undecorated names
// fixed by nuvex_io_stdcall.def).

extern "C" {
// Scale
int __stdcall read_standard(char* record);
int __stdcall send_tare(const char* tare);
int __stdcall send_zero();
int __stdcall clear_tare();
int __stdcall SendUnitPrice(int price);
int __stdcall SendUnitPriceAndText(int price, const char* text);
int __stdcall SendUnitPriceAndTareAndText(int price, int tare, const char* text);
int __stdcall GetDecimalPointPositionOfScale();
int __stdcall ZeroResetPowerOn();
void __stdcall ResetScale();
int __stdcall SetSpec(int unused);
int __stdcall write_checksum();
int __stdcall showScaleUI(int flag);
unsigned __stdcall read_last_scale_error_message(char* buffer, unsigned size);

// Printers
int __stdcall SelectPrinter1();
int __stdcall SelectPrinter2();
int __stdcall PrintText(const char* text, int fontSize);
int __stdcall PrintBitmap(const char* path);
int __stdcall PrintBitmapFile(const char* path);
int __stdcall PrintJsonFmt(const char* json);
// length counts the bytes, so data may contain zeros; length 0 with null data makes an empty job.
int __stdcall PrintCommand(const char* data, int length);
int __stdcall CutPaper();
int __stdcall OpenCashDrawerEx();
int __stdcall JumpToNextPage();
int __stdcall BeginPrint();
int __stdcall OpenPrinter();
// Does nothing in queue mode, where the printer thread closes the printer once its queue is empty.
int __stdcall ClosePrinterEx();

// Customer display
int __stdcall ClearDisplayText();
int __stdcall ShowDisplayText(int column, int row, int unused, const char* text);
int __stdcall ShowBalance(unsigned total, unsigned received, unsigned change);
// With priceType 1, a count of 1000 passes and 1001 gives RESULT_ERROR_1.
int __stdcall ShowProduct(const char* pluName, unsigned unitPrice, int priceType, int count,
                          const char* unit, int roundType);

// Version
void __stdcall Version(char* buffer);
bool __stdcall correctVersion();
}
