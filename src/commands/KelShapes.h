// Argument shapes of the generated command exports: for each shape the C parameters after
// the controller ID (KEL_CP_<shape>), their names (KEL_CA_<shape>) and, in KEL_SHAPES, a
// sketch of the wire text for the header comments. KEL_CPC_/KEL_CAC_ are the same lists
// with a leading comma (empty for NONE), for appending after the ID. The export frame of each shape lives in
// src/api/ExportFrames.h, its controller operation in src/controller/ShapeOps.h.
#pragma once

#define KEL_CP_NONE 
#define KEL_CA_NONE 
#define KEL_CPC_NONE
#define KEL_CAC_NONE
// Each scalar shape has one value after the controller ID, passed by value. For example, a
// declaration written as `bool F(int id KEL_CPC_INT)` expands to `bool F(int id , int iValue)`,
// and the call `F(id KEL_CAC_INT)` passes `iValue` on.
#define KEL_CP_INT int iValue
#define KEL_CA_INT iValue
// The comma forms are built from the plain forms and never restate the parameters, so editing the
// KEL_CP_/KEL_CA_ line of a shape changes both. NONE has empty comma forms, so `F(id
// KEL_CPC_NONE)` becomes `F(id)` with no stray comma.
#define KEL_CPC_INT , KEL_CP_INT
#define KEL_CAC_INT , KEL_CA_INT
#define KEL_CP_DBL double dValue
#define KEL_CA_DBL dValue
#define KEL_CPC_DBL , KEL_CP_DBL
#define KEL_CAC_DBL , KEL_CA_DBL
// STR passes a single C string. Its wire sketch puts the text straight after the command.
#define KEL_CP_STR const char* szText
#define KEL_CA_STR szText
#define KEL_CPC_STR , KEL_CP_STR
#define KEL_CAC_STR , KEL_CA_STR
// AXES and AXES_HALT have identical parameter and argument lists. The two differ only in their
// KEL_SHAPES entry, which notes that error 10 does not count as a failure for AXES_HALT, so that
// difference lives in the export frame and controller operation, not here.
#define KEL_CP_AXES const char* szAxes
#define KEL_CA_AXES szAxes
#define KEL_CPC_AXES , KEL_CP_AXES
#define KEL_CAC_AXES , KEL_CA_AXES
#define KEL_CP_AXES_HALT const char* szAxes
#define KEL_CA_AXES_HALT szAxes
#define KEL_CPC_AXES_HALT , KEL_CP_AXES_HALT
#define KEL_CAC_AXES_HALT , KEL_CA_AXES_HALT
// STR2 takes two strings, and its sketch sends them interleaved pair by pair (first1 second1
// first2 second2). The two texts therefore have to yield the same number of entries to pair up.
#define KEL_CP_STR2 const char* szFirst, const char* szSecond
#define KEL_CA_STR2 szFirst, szSecond
#define KEL_CPC_STR2 , KEL_CP_STR2
#define KEL_CAC_STR2 , KEL_CA_STR2
// Axis shapes with values take no element count. The number of values is taken from the
// identifiers in szAxes: "A B" with pdValues {1.5, 2} gives "<cmd> A 1.5 B 2" in the sketch's
// form.
#define KEL_CP_AXES_DBL const char* szAxes, const double* pdValues
#define KEL_CA_AXES_DBL szAxes, pdValues
#define KEL_CPC_AXES_DBL , KEL_CP_AXES_DBL
#define KEL_CAC_AXES_DBL , KEL_CA_AXES_DBL
#define KEL_CP_AXES_INT const char* szAxes, const int* piValues
#define KEL_CA_AXES_INT szAxes, piValues
#define KEL_CPC_AXES_INT , KEL_CP_AXES_INT
#define KEL_CAC_AXES_INT , KEL_CA_AXES_INT
// BOOL is not defined or included by this header, so any file that expands a BOOL shape must have
// the platform type in scope first.
#define KEL_CP_AXES_BOOL const char* szAxes, const BOOL* pbValues
#define KEL_CA_AXES_BOOL szAxes, pbValues
#define KEL_CPC_AXES_BOOL , KEL_CP_AXES_BOOL
#define KEL_CAC_AXES_BOOL , KEL_CA_AXES_BOOL
// Query (Q_) shapes receive their value arrays as non-const pointers, because the values of the
// answer are written into them. The axis text stays const in these parameter lists.
#define KEL_CP_Q_AXES_DBL const char* szAxes, double* pdValues
#define KEL_CA_Q_AXES_DBL szAxes, pdValues
#define KEL_CPC_Q_AXES_DBL , KEL_CP_Q_AXES_DBL
#define KEL_CAC_Q_AXES_DBL , KEL_CA_Q_AXES_DBL
#define KEL_CP_Q_AXES_INT const char* szAxes, int* piValues
#define KEL_CA_Q_AXES_INT szAxes, piValues
#define KEL_CPC_Q_AXES_INT , KEL_CP_Q_AXES_INT
#define KEL_CAC_Q_AXES_INT , KEL_CA_Q_AXES_INT
#define KEL_CP_Q_AXES_BOOL const char* szAxes, BOOL* pbValues
#define KEL_CA_Q_AXES_BOOL szAxes, pbValues
#define KEL_CPC_Q_AXES_BOOL , KEL_CP_Q_AXES_BOOL
#define KEL_CAC_Q_AXES_BOOL , KEL_CA_Q_AXES_BOOL
// Q_AXES_STR returns text through a caller buffer together with its size in bytes. Its sketch says
// each answer value is copied followed by a blank and a line feed.
#define KEL_CP_Q_AXES_STR const char* szAxes, char* szBuffer, int iBufferSize
#define KEL_CA_Q_AXES_STR szAxes, szBuffer, iBufferSize
#define KEL_CPC_Q_AXES_STR , KEL_CP_Q_AXES_STR
#define KEL_CAC_Q_AXES_STR , KEL_CA_Q_AXES_STR
// DBL2 and DBL3 take one output array per value column of an answer line. For example, "A=1 2"
// puts 1 into pdValues1 and 2 into pdValues2 at A's position.
#define KEL_CP_Q_AXES_DBL2 const char* szAxes, double* pdValues1, double* pdValues2
#define KEL_CA_Q_AXES_DBL2 szAxes, pdValues1, pdValues2
#define KEL_CPC_Q_AXES_DBL2 , KEL_CP_Q_AXES_DBL2
#define KEL_CAC_Q_AXES_DBL2 , KEL_CA_Q_AXES_DBL2
#define KEL_CP_Q_AXES_DBL3 const char* szAxes, double* pdValues1, double* pdValues2, double* pdValues3
#define KEL_CA_Q_AXES_DBL3 szAxes, pdValues1, pdValues2, pdValues3
#define KEL_CPC_Q_AXES_DBL3 , KEL_CP_Q_AXES_DBL3
#define KEL_CAC_Q_AXES_DBL3 , KEL_CA_Q_AXES_DBL3
// NAME_AXES_DBL puts a single name before the axis/value pairs, both in the parameter list and on
// the wire.
#define KEL_CP_NAME_AXES_DBL const char* szName, const char* szAxes, const double* pdValues
#define KEL_CA_NAME_AXES_DBL szName, szAxes, pdValues
#define KEL_CPC_NAME_AXES_DBL , KEL_CP_NAME_AXES_DBL
#define KEL_CAC_NAME_AXES_DBL , KEL_CA_NAME_AXES_DBL
// Integer-ID shapes carry an explicit iArraySize, placed last after every array. Every array of
// the shape is read as having that many elements. For example, IDS_DBL with piIDs {1,2}, pdValues
// {2.5,3} and iArraySize 2 gives "<cmd> 1 2.5 2 3".
#define KEL_CP_IDS const int* piIDs, int iArraySize
#define KEL_CA_IDS piIDs, iArraySize
#define KEL_CPC_IDS , KEL_CP_IDS
#define KEL_CAC_IDS , KEL_CA_IDS
#define KEL_CP_IDS_DBL const int* piIDs, const double* pdValues, int iArraySize
#define KEL_CA_IDS_DBL piIDs, pdValues, iArraySize
#define KEL_CPC_IDS_DBL , KEL_CP_IDS_DBL
#define KEL_CAC_IDS_DBL , KEL_CA_IDS_DBL
#define KEL_CP_IDS_INT const int* piIDs, const int* piValues, int iArraySize
#define KEL_CA_IDS_INT piIDs, piValues, iArraySize
#define KEL_CPC_IDS_INT , KEL_CP_IDS_INT
#define KEL_CAC_IDS_INT , KEL_CA_IDS_INT
#define KEL_CP_IDS_BOOL const int* piIDs, const BOOL* pbValues, int iArraySize
#define KEL_CA_IDS_BOOL piIDs, pbValues, iArraySize
#define KEL_CPC_IDS_BOOL , KEL_CP_IDS_BOOL
#define KEL_CAC_IDS_BOOL , KEL_CA_IDS_BOOL
#define KEL_CP_Q_IDS_DBL const int* piIDs, double* pdValues, int iArraySize
#define KEL_CA_Q_IDS_DBL piIDs, pdValues, iArraySize
#define KEL_CPC_Q_IDS_DBL , KEL_CP_Q_IDS_DBL
#define KEL_CAC_Q_IDS_DBL , KEL_CA_Q_IDS_DBL
#define KEL_CP_Q_IDS_INT const int* piIDs, int* piValues, int iArraySize
#define KEL_CA_Q_IDS_INT piIDs, piValues, iArraySize
#define KEL_CPC_Q_IDS_INT , KEL_CP_Q_IDS_INT
#define KEL_CAC_Q_IDS_INT , KEL_CA_Q_IDS_INT
#define KEL_CP_Q_IDS_BOOL const int* piIDs, BOOL* pbValues, int iArraySize
#define KEL_CA_Q_IDS_BOOL piIDs, pbValues, iArraySize
#define KEL_CPC_Q_IDS_BOOL , KEL_CP_Q_IDS_BOOL
#define KEL_CAC_Q_IDS_BOOL , KEL_CA_Q_IDS_BOOL
// In Q_IDS_STR the buffer size comes before the element count. Callers that pass arguments by
// position must keep that order: buffer, its size, then iArraySize.
#define KEL_CP_Q_IDS_STR const int* piIDs, char* szBuffer, int iBufferSize, int iArraySize
#define KEL_CA_Q_IDS_STR piIDs, szBuffer, iBufferSize, iArraySize
#define KEL_CPC_Q_IDS_STR , KEL_CP_Q_IDS_STR
#define KEL_CAC_Q_IDS_STR , KEL_CA_Q_IDS_STR
// Q_IDS_INT2 writes two integer columns per ID, matching the "<id>=<v1> <v2>" answer in its
// sketch.
#define KEL_CP_Q_IDS_INT2 const int* piIDs, int* piValues1, int* piValues2, int iArraySize
#define KEL_CA_Q_IDS_INT2 piIDs, piValues1, piValues2, iArraySize
#define KEL_CPC_Q_IDS_INT2 , KEL_CP_Q_IDS_INT2
#define KEL_CAC_Q_IDS_INT2 , KEL_CA_Q_IDS_INT2
// PAR shapes pair each ID with a parameter number. piIDs, piParameters and the value array are
// parallel, each with iArraySize elements, and they go out as id/parameter/value triples.
#define KEL_CP_IDS_PAR_DBL const int* piIDs, const int* piParameters, const double* pdValues, int iArraySize
#define KEL_CA_IDS_PAR_DBL piIDs, piParameters, pdValues, iArraySize
#define KEL_CPC_IDS_PAR_DBL , KEL_CP_IDS_PAR_DBL
#define KEL_CAC_IDS_PAR_DBL , KEL_CA_IDS_PAR_DBL
#define KEL_CP_IDS_PAR_INT const int* piIDs, const int* piParameters, const int* piValues, int iArraySize
#define KEL_CA_IDS_PAR_INT piIDs, piParameters, piValues, iArraySize
#define KEL_CPC_IDS_PAR_INT , KEL_CP_IDS_PAR_INT
#define KEL_CAC_IDS_PAR_INT , KEL_CA_IDS_PAR_INT
// IDS_PAR_STR takes one string of values rather than an array. Its sketch takes the values as
// blank-separated words, one word per id/parameter pair.
#define KEL_CP_IDS_PAR_STR const int* piIDs, const int* piParameters, const char* szValues, int iArraySize
#define KEL_CA_IDS_PAR_STR piIDs, piParameters, szValues, iArraySize
#define KEL_CPC_IDS_PAR_STR , KEL_CP_IDS_PAR_STR
#define KEL_CAC_IDS_PAR_STR , KEL_CA_IDS_PAR_STR
#define KEL_CP_Q_IDS_PAR_DBL const int* piIDs, const int* piParameters, double* pdValues, int iArraySize
#define KEL_CA_Q_IDS_PAR_DBL piIDs, piParameters, pdValues, iArraySize
#define KEL_CPC_Q_IDS_PAR_DBL , KEL_CP_Q_IDS_PAR_DBL
#define KEL_CAC_Q_IDS_PAR_DBL , KEL_CA_Q_IDS_PAR_DBL
#define KEL_CP_Q_IDS_PAR_INT const int* piIDs, const int* piParameters, int* piValues, int iArraySize
#define KEL_CA_Q_IDS_PAR_INT piIDs, piParameters, piValues, iArraySize
#define KEL_CPC_Q_IDS_PAR_INT , KEL_CP_Q_IDS_PAR_INT
#define KEL_CAC_Q_IDS_PAR_INT , KEL_CA_Q_IDS_PAR_INT
#define KEL_CP_Q_IDS_PAR_STR const int* piIDs, const int* piParameters, char* szBuffer, int iBufferSize, int iArraySize
#define KEL_CA_Q_IDS_PAR_STR piIDs, piParameters, szBuffer, iBufferSize, iArraySize
#define KEL_CPC_Q_IDS_PAR_STR , KEL_CP_Q_IDS_PAR_STR
#define KEL_CAC_Q_IDS_PAR_STR , KEL_CA_Q_IDS_PAR_STR
// Item shapes name items by text and parameters by unsigned IDs and have no count. The number of
// pairs comes from the items text, and puiParameterIDs is indexed in step with it.
#define KEL_CP_ITEM_PAR const char* szItems, const unsigned int* puiParameterIDs
#define KEL_CA_ITEM_PAR szItems, puiParameterIDs
#define KEL_CPC_ITEM_PAR , KEL_CP_ITEM_PAR
#define KEL_CAC_ITEM_PAR , KEL_CA_ITEM_PAR
#define KEL_CP_ITEM_PAR_DBL const char* szItems, const unsigned int* puiParameterIDs, const double* pdValues
#define KEL_CA_ITEM_PAR_DBL szItems, puiParameterIDs, pdValues
#define KEL_CPC_ITEM_PAR_DBL , KEL_CP_ITEM_PAR_DBL
#define KEL_CAC_ITEM_PAR_DBL , KEL_CA_ITEM_PAR_DBL
// I64 shapes carry 64-bit values as long long, for parameters whose values do not fit an int.
#define KEL_CP_ITEM_PAR_I64 const char* szItems, const unsigned int* puiParameterIDs, const long long* pllValues
#define KEL_CA_ITEM_PAR_I64 szItems, puiParameterIDs, pllValues
#define KEL_CPC_ITEM_PAR_I64 , KEL_CP_ITEM_PAR_I64
#define KEL_CAC_ITEM_PAR_I64 , KEL_CA_ITEM_PAR_I64
// ITEM_PAR_STR takes its values as one string. Its sketch separates the values by line feed, not
// by blank, so a value may contain blanks.
#define KEL_CP_ITEM_PAR_STR const char* szItems, const unsigned int* puiParameterIDs, const char* szValues
#define KEL_CA_ITEM_PAR_STR szItems, puiParameterIDs, szValues
#define KEL_CPC_ITEM_PAR_STR , KEL_CP_ITEM_PAR_STR
#define KEL_CAC_ITEM_PAR_STR , KEL_CA_ITEM_PAR_STR
// PW_ shapes are the ITEM_PAR shapes with a password in front. The password goes out first on the
// wire, before the item/parameter list.
#define KEL_CP_PW_ITEM_PAR const char* szPassword, const char* szItems, const unsigned int* puiParameterIDs
#define KEL_CA_PW_ITEM_PAR szPassword, szItems, puiParameterIDs
#define KEL_CPC_PW_ITEM_PAR , KEL_CP_PW_ITEM_PAR
#define KEL_CAC_PW_ITEM_PAR , KEL_CA_PW_ITEM_PAR
#define KEL_CP_PW_ITEM_PAR_DBL const char* szPassword, const char* szItems, const unsigned int* puiParameterIDs, const double* pdValues
#define KEL_CA_PW_ITEM_PAR_DBL szPassword, szItems, puiParameterIDs, pdValues
#define KEL_CPC_PW_ITEM_PAR_DBL , KEL_CP_PW_ITEM_PAR_DBL
#define KEL_CAC_PW_ITEM_PAR_DBL , KEL_CA_PW_ITEM_PAR_DBL
#define KEL_CP_PW_ITEM_PAR_I64 const char* szPassword, const char* szItems, const unsigned int* puiParameterIDs, const long long* pllValues
#define KEL_CA_PW_ITEM_PAR_I64 szPassword, szItems, puiParameterIDs, pllValues
#define KEL_CPC_PW_ITEM_PAR_I64 , KEL_CP_PW_ITEM_PAR_I64
#define KEL_CAC_PW_ITEM_PAR_I64 , KEL_CA_PW_ITEM_PAR_I64
#define KEL_CP_PW_ITEM_PAR_STR const char* szPassword, const char* szItems, const unsigned int* puiParameterIDs, const char* szValues
#define KEL_CA_PW_ITEM_PAR_STR szPassword, szItems, puiParameterIDs, szValues
#define KEL_CPC_PW_ITEM_PAR_STR , KEL_CP_PW_ITEM_PAR_STR
#define KEL_CAC_PW_ITEM_PAR_STR , KEL_CA_PW_ITEM_PAR_STR
#define KEL_CP_Q_ITEM_PAR_DBL const char* szItems, const unsigned int* puiParameterIDs, double* pdValues
#define KEL_CA_Q_ITEM_PAR_DBL szItems, puiParameterIDs, pdValues
#define KEL_CPC_Q_ITEM_PAR_DBL , KEL_CP_Q_ITEM_PAR_DBL
#define KEL_CAC_Q_ITEM_PAR_DBL , KEL_CA_Q_ITEM_PAR_DBL
#define KEL_CP_Q_ITEM_PAR_I64 const char* szItems, const unsigned int* puiParameterIDs, long long* pllValues
#define KEL_CA_Q_ITEM_PAR_I64 szItems, puiParameterIDs, pllValues
#define KEL_CPC_Q_ITEM_PAR_I64 , KEL_CP_Q_ITEM_PAR_I64
#define KEL_CAC_Q_ITEM_PAR_I64 , KEL_CA_Q_ITEM_PAR_I64
// Q_ITEM_PAR_INT has no setting counterpart: the non-query item shapes are only the plain, DBL,
// I64 and STR forms.
#define KEL_CP_Q_ITEM_PAR_INT const char* szItems, const unsigned int* puiParameterIDs, int* piValues
#define KEL_CA_Q_ITEM_PAR_INT szItems, puiParameterIDs, piValues
#define KEL_CPC_Q_ITEM_PAR_INT , KEL_CP_Q_ITEM_PAR_INT
#define KEL_CAC_Q_ITEM_PAR_INT , KEL_CA_Q_ITEM_PAR_INT
// Q_ITEM_PAR_STR copies the values one per line into szBuffer, with iBufferSize bounding the copy.
#define KEL_CP_Q_ITEM_PAR_STR const char* szItems, const unsigned int* puiParameterIDs, char* szBuffer, int iBufferSize
#define KEL_CA_Q_ITEM_PAR_STR szItems, puiParameterIDs, szBuffer, iBufferSize
#define KEL_CPC_Q_ITEM_PAR_STR , KEL_CP_Q_ITEM_PAR_STR
#define KEL_CAC_Q_ITEM_PAR_STR , KEL_CA_Q_ITEM_PAR_STR
// Scalar query shapes take a single output pointer with no identifiers and read one number from
// the answer.
#define KEL_CP_Q_INT int* piValue
#define KEL_CA_Q_INT piValue
#define KEL_CPC_Q_INT , KEL_CP_Q_INT
#define KEL_CAC_Q_INT , KEL_CA_Q_INT
#define KEL_CP_Q_DBL double* pdValue
#define KEL_CA_Q_DBL pdValue
#define KEL_CPC_Q_DBL , KEL_CP_Q_DBL
#define KEL_CAC_Q_DBL , KEL_CA_Q_DBL
// Q_STR copies the whole answer into the caller buffer, so iBufferSize has to hold all of its
// lines.
#define KEL_CP_Q_STR char* szBuffer, int iBufferSize
#define KEL_CA_Q_STR szBuffer, iBufferSize
#define KEL_CPC_Q_STR , KEL_CP_Q_STR
#define KEL_CAC_Q_STR , KEL_CA_Q_STR
// Q_STR_ARG sends one argument after the command. The argument comes before the output buffer in
// the parameter list.
#define KEL_CP_Q_STR_ARG const char* szArgument, char* szBuffer, int iBufferSize
#define KEL_CA_Q_STR_ARG szArgument, szBuffer, iBufferSize
#define KEL_CPC_Q_STR_ARG , KEL_CP_Q_STR_ARG
#define KEL_CAC_Q_STR_ARG , KEL_CA_Q_STR_ARG

// This is an X-macro list: the caller defines X(name, sketch) and expands KEL_SHAPES(X), typically
// token-pasting the name onto KEL_CP_/KEL_CA_ prefixes. Each entry here has its four macros
// defined above, so a new shape needs both the four definitions and an entry. The sketch is plain
// text meant for the header comments.
#define KEL_SHAPES(X) \
    X(NONE, "<cmd>") \
    X(INT, "<cmd> <value>") \
    X(DBL, "<cmd> <value>") \
    X(STR, "<cmd> <text>") \
    X(AXES, "<cmd> <axis> ...") \
    X(AXES_HALT, "<cmd> <axis> ... (error 10 'stopped by command' is no failure)") \
    X(STR2, "<cmd> <first1> <second1> <first2> <second2> ...") \
    X(AXES_DBL, "<cmd> <axis> <value> ...") \
    X(AXES_INT, "<cmd> <axis> <value> ...") \
    X(AXES_BOOL, "<cmd> <axis> <0|1> ...") \
    X(Q_AXES_DBL, "<cmd> <axis> ... ; answer <axis>=<value> per line") \
    X(Q_AXES_INT, "<cmd> <axis> ... ; answer <axis>=<value> per line") \
    X(Q_AXES_BOOL, "<cmd> <axis> ... ; answer <axis>=<0|1> per line") \
    X(Q_AXES_STR, "<cmd> <axis> ... ; answer lines copied as '<value> \\n'") \
    X(Q_AXES_DBL2, "<cmd> <axis> ... ; answer <axis>=<v1> <v2>") \
    X(Q_AXES_DBL3, "<cmd> <axis> ... ; answer <axis>=<v1> <v2> <v3>") \
    X(NAME_AXES_DBL, "<cmd> <name> <axis> <value> ...") \
    X(IDS, "<cmd> <id> ...") \
    X(IDS_DBL, "<cmd> <id> <value> ...") \
    X(IDS_INT, "<cmd> <id> <value> ...") \
    X(IDS_BOOL, "<cmd> <id> <0|1> ...") \
    X(Q_IDS_DBL, "<cmd> <id> ... ; answer <id>=<value> per line") \
    X(Q_IDS_INT, "<cmd> <id> ... ; answer <id>=<value> per line") \
    X(Q_IDS_BOOL, "<cmd> <id> ... ; answer <id>=<0|1> per line") \
    X(Q_IDS_STR, "<cmd> <id> ... ; answer lines copied as text") \
    X(Q_IDS_INT2, "<cmd> <id> ... ; answer <id>=<v1> <v2>") \
    X(IDS_PAR_DBL, "<cmd> <id> <parameter> <value> ...") \
    X(IDS_PAR_INT, "<cmd> <id> <parameter> <value> ...") \
    X(IDS_PAR_STR, "<cmd> <id> <parameter> <value> ... (values: blank-separated words)") \
    X(Q_IDS_PAR_DBL, "<cmd> <id> <parameter> ... ; answer '<id> <parameter>=<value>'") \
    X(Q_IDS_PAR_INT, "<cmd> <id> <parameter> ... ; answer '<id> <parameter>=<value>'") \
    X(Q_IDS_PAR_STR, "<cmd> <id> <parameter> ... ; answer lines copied as text") \
    X(ITEM_PAR, "<cmd> <item> <parameter> ...") \
    X(ITEM_PAR_DBL, "<cmd> <item> <parameter> <value> ...") \
    X(ITEM_PAR_I64, "<cmd> <item> <parameter> <value> ...") \
    X(ITEM_PAR_STR, "<cmd> <item> <parameter> <value> ... (values separated by LF)") \
    X(PW_ITEM_PAR, "<cmd> <password> <item> <parameter> ...") \
    X(PW_ITEM_PAR_DBL, "<cmd> <password> <item> <parameter> <value> ...") \
    X(PW_ITEM_PAR_I64, "<cmd> <password> <item> <parameter> <value> ...") \
    X(PW_ITEM_PAR_STR, "<cmd> <password> <item> <parameter> <value> ... (values separated by LF)") \
    X(Q_ITEM_PAR_DBL, "<cmd> <item> <parameter> ... ; answer '<item> <parameter>=<value>'") \
    X(Q_ITEM_PAR_I64, "<cmd> <item> <parameter> ... ; answer '<item> <parameter>=<value>'") \
    X(Q_ITEM_PAR_INT, "<cmd> <item> <parameter> ... ; answer '<item> <parameter>=<value>'") \
    X(Q_ITEM_PAR_STR, "<cmd> <item> <parameter> ... ; values copied one per line") \
    X(Q_INT, "<cmd> ; answer one integer") \
    X(Q_DBL, "<cmd> ; answer one number") \
    X(Q_STR, "<cmd> ; whole answer copied") \
    X(Q_STR_ARG, "<cmd> <argument> ; whole answer copied")
