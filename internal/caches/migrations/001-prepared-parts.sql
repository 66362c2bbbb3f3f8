-- Per part, the form prepared for display (trusted flag and data) and the
-- version of the preparation rules that made it: a part prepared under
-- other rules is prepared again. NULL until the part is first displayed.
ALTER TABLE folder_email_parts ADD COLUMN prepared_rules INTEGER;
ALTER TABLE folder_email_parts ADD COLUMN prepared_trusted BOOLEAN;
ALTER TABLE folder_email_parts ADD COLUMN prepared_data BLOB;
