import { render } from 'preact';
import './styles.css';

function App() {
  return <div class="app">Pelko Clips</div>;
}

render(<App />, document.getElementById('root')!);
