#pragma once

// How a batch file holds its cards: a JSON object a line, or records of
// comma-separated values under a header of keys (see batch/csv_records.h).
// Named by the options (--batch-format) and read by the batch.
enum class BatchFormat { JsonLines, Csv };
