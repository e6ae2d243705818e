import { render } from 'preact';
import { App } from './App';
import { initBridge } from './bridge';
import { initTheme } from './theme';
import './styles.css';

initBridge();
const theme = initTheme();
const root = document.getElementById('app');
if (root) render(<App initialTheme={theme} />, root);
