// The debugger's command line: the line editor, the tokenizer over the line read and the
// expression evaluator.
#pragma once

#include "ddb/ddb.h"

namespace rk {

constexpr int DB_LINE_SIZE = 120;
constexpr int TOK_STRING_SIZE = 120;

enum : int {
    tEOL = 1,
    tNUMBER = 2,
    tIDENT = 3,
    tPLUS = 4,
    tMINUS = 5,
    tDOT = 6,
    tSTAR = 7,
    tSLASH = 8,
    tEQ = 9,
    tLPAREN = 10,
    tRPAREN = 11,
    tPCT = 12,
    tHASH = 13,
    tCOMMA = 14,
    tDITTO = 15,
    tDOLLAR = 16,
    tEXCL = 17,
    tSHIFT_L = 18,
    tSHIFT_R = 19,
    tDOTDOT = 20,
    tBAD = -1,
};

extern db_expr_t db_tok_number;
extern char db_tok_string[TOK_STRING_SIZE];

// Reads a command line from the console; its length with the newline, 0 when nothing came.
int db_read_line();
// The line editor: characters stored, the final newline counted. A console that cannot
// answer (cngetc -1) ends the line at once, and db_input_lost tells so.
int db_readline(char* lstart, int lsize);
bool db_input_lost();
// Points the tokenizer at a line of the caller's (the tests, the command loop).
void db_set_line(const char* start, const char* end);

int db_read_token();
void db_unread_token(int t);
void db_flush_lex();
void db_skip_to_eol();

// 1 with the value stored when an expression was parsed; 0 when none starts here.
int db_expression(db_expr_t* valuep);

}  // namespace rk
