// Storage of the run's option state.
#include "options/run_options.h"

uint32_t option_flags = 0;
const char* position_operand = nullptr;
const char* position_name = nullptr;
const char* archive_path = nullptr;
const char* temp_dir = nullptr;
bool source_date_epoch_set = false;
int64_t source_date_epoch = 0;
bool sync_updates = false;
