-- The benchmark's billing data set, generated in the server from the Sequence
-- engine's seq_1_to_N tables: @USERS@ customers, each with one account (its
-- basic account, with the same id), a link to that account and to one of ten
-- groups, and one earlier QIWI order per customer, so that the order index
-- has the size of a running system.
--
-- Customer N: login userN, password pwN (stored in clear text), mobile phone
-- 7900NNNNNNN, account N. bench/run.sh fills in @USERS@.

SET unique_checks = 0;
SET foreign_key_checks = 0;

INSERT INTO `groups` (id, group_name)
SELECT seq, CONCAT('Group ', seq) FROM seq_1_to_10;

INSERT INTO users (id, login, password, encrypted, basic_account, email, full_name, mobile_telephone,
                   actual_address, is_juridical, is_deleted)
SELECT seq, CONCAT('user', seq), CONCAT('pw', seq), 0, seq, CONCAT('user', seq, '@example.net'),
       CONCAT('Customer ', seq), CONCAT('7900', LPAD(seq, 7, '0')), CONCAT('Street ', seq % 500, ', ', seq),
       0, 0
FROM seq_1_to_@USERS@;

INSERT INTO accounts (id, balance, credit, int_status, vat_rate, sale_tax_rate, external_id, block_id, is_deleted)
SELECT seq, (seq % 1000) + 0.5, 0, 1, 0, 0, CONCAT('ext', seq), 0, 0
FROM seq_1_to_@USERS@;

INSERT INTO users_accounts (id, uid, account_id, is_deleted)
SELECT seq, seq, seq, 0 FROM seq_1_to_@USERS@;

INSERT INTO users_groups_link (id, user_id, group_id)
SELECT seq, seq, 1 + seq % 10 FROM seq_1_to_@USERS@;

INSERT INTO payment_orders (created, modified, payment_system_type, payment_system_name, transaction_id,
                            transaction_time, personal_account_id, amount, iso_currency_code, state)
SELECT UNIX_TIMESTAMP() - seq, UNIX_TIMESTAMP() - seq, 0, 'qiwi_push', CONCAT('history-', seq), 0, seq,
       100, 810, 1
FROM seq_1_to_@USERS@;

SET unique_checks = 1;
SET foreign_key_checks = 1;
