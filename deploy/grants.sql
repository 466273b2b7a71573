-- The grants of the server's database user, table by table: what it reads
-- and what it writes, and nothing else (it creates, alters and drops no
-- table, and calls no procedure). Run it as an administrator with the billing
-- database as the current one, after deploy/schema.sql, for example
--     mariadb orvex < grants.sql
-- (a table named here without a database is the current database's). Replace
-- 'customer_portal'@'%' by the user and the host the server connects from;
-- its password is db_pass.
--
-- Besides these, the server takes a named lock of the database server
-- (GET_LOCK, its instance lock), which needs no grant.

CREATE USER IF NOT EXISTS 'customer_portal'@'%' IDENTIFIED BY 'change-me';

-- Written by the server (deploy/schema.sql).
-- Payment orders: stored by the agents and the online payments, their state
-- and transaction id set as they are settled; read by the checkers, the
-- agents' statements and the payment history.
GRANT SELECT, INSERT, UPDATE ON payment_orders TO 'customer_portal'@'%';
-- Credits held back from the core: written by the server that could not
-- send one, taken up (claimed_by set) by the one that sends it.
GRANT SELECT, INSERT, UPDATE ON payment_orders_unsent TO 'customer_portal'@'%';
-- Credits the core refused or could not be reached for: written by the
-- server that tried the credit, read by every server.
GRANT SELECT, INSERT ON payment_orders_refused TO 'customer_portal'@'%';
-- The instance lock's fence: raised by the server at each taking of the lock.
GRANT SELECT, INSERT, UPDATE ON payment_orders_fence TO 'customer_portal'@'%';
-- Credits and reversals begun: written before one leaves, removed once its
-- outcome moved nothing or its order's state moved on.
GRANT SELECT, INSERT, DELETE ON payment_orders_begun TO 'customer_portal'@'%';
-- Recurrent-payment subscriptions: a customer's new subscription replaces
-- the account's old one (DELETE, INSERT), the charges move its next date.
GRANT SELECT, INSERT, UPDATE, DELETE ON customer_recurrent_payments TO 'customer_portal'@'%';
-- The tech-support chat: a customer's messages are added; the history is read.
GRANT SELECT, INSERT ON tech_support_chat TO 'customer_portal'@'%';
-- Rebuilt at every start from payment_systems.json (emptied, then filled).
GRANT SELECT, INSERT, DELETE ON payment_systems_template TO 'customer_portal'@'%';
GRANT SELECT, INSERT, DELETE ON payment_systems_data_template TO 'customer_portal'@'%';
-- The module register: the server's row 'customer_portal' is added or its
-- address updated at every start.
GRANT SELECT, INSERT, UPDATE ON modules_data TO 'customer_portal'@'%';

-- Read only: the billing core's tables.
-- Customers, accounts, groups and addresses.
GRANT SELECT ON users TO 'customer_portal'@'%';
GRANT SELECT ON accounts TO 'customer_portal'@'%';
GRANT SELECT ON users_accounts TO 'customer_portal'@'%';
GRANT SELECT ON users_groups_link TO 'customer_portal'@'%';
GRANT SELECT ON ip_groups TO 'customer_portal'@'%';
GRANT SELECT ON orvex_settings TO 'customer_portal'@'%';
-- Services, tariffs, bonuses and partner subscriptions.
GRANT SELECT ON service_links TO 'customer_portal'@'%';
GRANT SELECT ON hotspot_service_links TO 'customer_portal'@'%';
GRANT SELECT ON iptraffic_service_links TO 'customer_portal'@'%';
GRANT SELECT ON services_data TO 'customer_portal'@'%';
GRANT SELECT ON periodic_services_data TO 'customer_portal'@'%';
GRANT SELECT ON once_service_data TO 'customer_portal'@'%';
GRANT SELECT ON periodic_service_links TO 'customer_portal'@'%';
GRANT SELECT ON turbo_mode_settings TO 'customer_portal'@'%';
GRANT SELECT ON turbo_mode_links TO 'customer_portal'@'%';
GRANT SELECT ON tariffs TO 'customer_portal'@'%';
GRANT SELECT ON tariffs_services_link TO 'customer_portal'@'%';
GRANT SELECT ON account_tariff_link TO 'customer_portal'@'%';
GRANT SELECT ON switch_tariff_settings TO 'customer_portal'@'%';
GRANT SELECT ON switch_tariff_data TO 'customer_portal'@'%';
GRANT SELECT ON user_bonus TO 'customer_portal'@'%';
GRANT SELECT ON captive_users TO 'customer_portal'@'%';
GRANT SELECT ON customer_subscriptions TO 'customer_portal'@'%';
-- The portal's feature settings per group.
GRANT SELECT ON funds_flow_settings TO 'customer_portal'@'%';
GRANT SELECT ON promised_payment_settings TO 'customer_portal'@'%';
GRANT SELECT ON independent_connect_services TO 'customer_portal'@'%';
GRANT SELECT ON captive_portal_tariffs TO 'customer_portal'@'%';
GRANT SELECT ON rentsoft_settings TO 'customer_portal'@'%';
GRANT SELECT ON rentsoft_settings_tariffs TO 'customer_portal'@'%';
GRANT SELECT ON discount_periods TO 'customer_portal'@'%';
GRANT SELECT ON available_reports_settings TO 'customer_portal'@'%';
GRANT SELECT ON available_docs_settings TO 'customer_portal'@'%';
GRANT SELECT ON available_activating_card TO 'customer_portal'@'%';
GRANT SELECT ON tech_support_chat_settings TO 'customer_portal'@'%';
GRANT SELECT ON edit_profile_settings TO 'customer_portal'@'%';
-- Usage statistics: the live tables and the register of their archived
-- copies. An archived copy named in `archives` (its table_name, possibly in
-- another database: archive.payment_transactions_3) needs SELECT as well,
-- for example GRANT SELECT ON archive.* TO 'customer_portal'@'%'.
GRANT SELECT ON archives TO 'customer_portal'@'%';
GRANT SELECT ON payment_methods TO 'customer_portal'@'%';
GRANT SELECT ON payment_transactions TO 'customer_portal'@'%';
GRANT SELECT ON discount_transactions_all TO 'customer_portal'@'%';
GRANT SELECT ON discount_transactions_iptraffic_all TO 'customer_portal'@'%';
GRANT SELECT ON t_class TO 'customer_portal'@'%';
GRANT SELECT ON blocks_info TO 'customer_portal'@'%';
GRANT SELECT ON dhs_sessions_log TO 'customer_portal'@'%';
GRANT SELECT ON dhs_sessions_detail TO 'customer_portal'@'%';
GRANT SELECT ON tel_sessions_log TO 'customer_portal'@'%';
GRANT SELECT ON tel_sessions_detail TO 'customer_portal'@'%';
