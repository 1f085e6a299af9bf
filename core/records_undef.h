// Ends one expansion of core/records.def: undefines every record and field
// macro, so the next expansion can define them afresh. Included after each
// #include "core/records.def"; deliberately without an include guard.
#undef R_BEGIN
#undef F_VAL
#undef F_ARR
#undef F_PTR
#undef F_SUB
#undef F_SUBARR
#undef F_SUBPTR
#undef F_SUBPTR_UNREG
#undef F_ND
#undef F_RT
#undef R_END
