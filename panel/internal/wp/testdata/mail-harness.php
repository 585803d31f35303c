<?php
// Loads a generated mail plug-in outside WordPress, with the few WordPress
// functions it calls stood in, and sends two messages through its hooks.
define('ABSPATH', '/');
function add_filter($hook, $callback, $priority = 10, $arguments = 1) { return true; }
function add_action($hook, $callback, $priority = 10, $arguments = 1) { return true; }
function apply_filters($hook, $value) { return $value; }
function home_url() { return 'https://shop.test/'; }
function wp_parse_url($url, $component) { return parse_url($url, $component); }
function is_wp_error($value) { return false; }
function esc_html($text) { return htmlspecialchars($text); }
include $argv[1];
echo TAMBERLODE_MAIL_SPOOL, "\n";
$message = array(
    'to' => array('a@x.test', 'b@x.test'),
    'subject' => 'Hello',
    'message' => "Line one\nLine two",
    'headers' => "X-One: 1\r\n\r\n  X-Two: 2  ",
    'attachments' => array('/tmp/report.pdf'),
);
var_export(tamberlode_mail_pre(null, $message));
echo "\n";
var_export(tamberlode_mail_pre(null, $message));
echo "\n";
